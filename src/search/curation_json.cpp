// Reading and writing curation sets and items.
#include "search/curation_json.hpp"

#include <boost/json.hpp>

#include "common/json_write.hpp"

namespace halvex::search {
namespace {

// The position of a name in this list is the index that read_rule switches on, so the two must
// change together. The order also fixes how the array form of a rule is read. The static is built
// on the first call and shared from then on.
const common::RecordShape& rule_shape() {
  static const common::RecordShape shape("CurationRule", {{"query", false, true},
                                                          {"match", false, true},
                                                          {"filter_by", false, true},
                                                          {"tags", false, true}});
  return shape;
}

// Index 0 is the id; read_include treats the other index as the position.
const common::RecordShape& include_shape() {
  static const common::RecordShape shape("CurationInclude",
                                         {{"id", true, true}, {"position", true, true}});
  return shape;
}

const common::RecordShape& exclude_shape() {
  static const common::RecordShape shape("CurationExclude", {{"id", true, true}});
  return shape;
}

// The thirteen members take indexes 0 to 12 in this order, and read_curation_item has a case for 0
// to 11 and a default for the last. A member appended here without its own case would be read into
// metadata, and one inserted in the middle would shift every later case.
const common::RecordShape& item_shape() {
  static const common::RecordShape shape("CurationItem", {{"id", false, true},
                                                          {"rule", true, true},
                                                          {"includes", false, true},
                                                          {"excludes", false, true},
                                                          {"filter_by", false, true},
                                                          {"sort_by", false, true},
                                                          {"replace_query", false, true},
                                                          {"remove_matched_tokens", false, true},
                                                          {"filter_curated_hits", false, true},
                                                          {"stop_processing", false, true},
                                                          {"effective_from_ts", false, true},
                                                          {"effective_to_ts", false, true},
                                                          {"metadata", false, true}});
  return shape;
}

// read_curation_set reads index 2 in its default branch, so items has to stay last unless that
// switch changes too.
const common::RecordShape& set_shape() {
  static const common::RecordShape shape(
      "CurationSet", {{"name", false, true}, {"description", false, true}, {"items", true, true}});
  return shape;
}

// Each member goes straight into its field of `out`; tags, index 3, takes the default branch.
Status read_rule(common::JsonCursor& cursor, CurationRule& out) {
  return cursor.read_record(rule_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_opt_string(out.query);
      case 1:
        return m.read_opt_string(out.match);
      case 2:
        return m.read_opt_string(out.filter_by);
      default:
        return m.read_opt_string_list(out.tags);
    }
  });
}

Status read_include(common::JsonCursor& cursor, CurationInclude& out) {
  return cursor.read_record(include_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    if (i == 0) return m.read_string(out.id);
    return m.read_usize(out.position);
  });
}

Status read_exclude(common::JsonCursor& cursor, CurationExclude& out) {
  return cursor.read_record(exclude_shape(), [&](common::JsonCursor& m, std::size_t) -> Status {
    return m.read_string(out.id);
  });
}

// Reads an optional array whose elements are parsed by `read_one`. Null clears `out`, while an
// empty array leaves it holding an empty list, and the writers keep that difference: the first is
// left out, the second comes back as [].
template <class T, class ReadOne>
Status read_opt_list(common::JsonCursor& m, std::optional<std::vector<T>>& out, ReadOne read_one) {
  if (m.take_null()) {
    out.reset();
    return {};
  }
  // Filled apart from `out`, so an element that fails to parse leaves the earlier value of `out`
  // untouched.
  std::vector<T> list;
  if (auto st = m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
        // A new value for each element, so optional members of one element cannot carry over into
        // the next.
        T value;
        if (auto s = read_one(e, value); !s) return s;
        list.push_back(std::move(value));
        return {};
      });
      !st) {
    return st;
  }
  out = std::move(list);
  return {};
}

// The object is opened whatever the rule holds, so a rule with no members is written as {}. The
// tests ask whether a member is present, not whether it has content: an empty query text is still
// written.
void write_rule(common::JsonWriter& w, const CurationRule& rule) {
  w.begin_object();
  if (rule.query) w.member_string("query", *rule.query);
  if (rule.match) w.member_string("match", *rule.match);
  if (rule.filter_by) w.member_string("filter_by", *rule.filter_by);
  if (rule.tags) w.member_strings("tags", *rule.tags);
  w.end_object();
}

// Copies the texts into a JSON array for the list form; write_rule hands the same kind of list to
// the writer directly.
boost::json::value strings_value(const std::vector<std::string>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

// Members are stored as they are met, so a failure part way leaves `out` partly filled. A caller
// should drop the item when the status is an error, as read_curation_set does by returning before
// it appends.
Status read_curation_item(common::JsonCursor& cursor, CurationItem& out) {
  return cursor.read_record(item_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0: {
        // Absent reads as empty text; null is a wrong type.
        return m.read_string(out.id);
      }
      case 1:
        // A nested record: read_rule goes on with the same cursor and fills the item's rule in
        // place.
        return read_rule(m, out.rule);
      case 2:
        // read_include is passed as the element reader, from which the list code gets its
        // per-element parsing; the element type comes from the field.
        return read_opt_list(m, out.includes, read_include);
      case 3:
        return read_opt_list(m, out.excludes, read_exclude);
      case 4:
        return m.read_opt_string(out.filter_by);
      case 5:
        return m.read_opt_string(out.sort_by);
      case 6:
        return m.read_opt_string(out.replace_query);
      case 7:
        return m.read_opt_bool(out.remove_matched_tokens);
      case 8:
        return m.read_opt_bool(out.filter_curated_hits);
      case 9:
        return m.read_opt_bool(out.stop_processing);
      case 10:
        // Signed, so a time before the epoch can be given.
        return m.read_opt_i64(out.effective_from_ts);
      case 11:
        return m.read_opt_i64(out.effective_to_ts);
      default:
        return m.read_opt_json_value(out.metadata);
    }
  });
}

Status read_curation_set(common::JsonCursor& cursor, CurationSet& out) {
  return cursor.read_record(set_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.name);
      case 1:
        return m.read_opt_string(out.description);
      default:
        // The elements are appended one by one, so items already in `out` have to go first or the
        // result would mix both lists.
        out.items.clear();
        return m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
          // Starts empty for each element, so an absent optional member stays absent instead of
          // keeping the previous item's value.
          CurationItem item;
          if (auto st = read_curation_item(e, item); !st) return st;
          out.items.push_back(std::move(item));
          return {};
        });
    }
  });
}

// Writes the members in the order of item_shape, with id and rule in every item and the rest when
// present. A new member has to be added here, in item_shape, in read_curation_item and in
// curation_items_json_value, or it is lost in one of the forms.
void write_curation_item(common::JsonWriter& w, const CurationItem& item) {
  w.begin_object();
  w.member_string("id", item.id);
  w.key("rule");
  write_rule(w, item.rule);
  // Tests for presence, so a list that is there but empty is written as [] and reads back as
  // present.
  if (item.includes) {
    w.key("includes");
    w.begin_array();
    for (const CurationInclude& inc : *item.includes) {
      w.begin_object();
      w.member_string("id", inc.id);
      w.member_u64("position", inc.position);
      w.end_object();
    }
    w.end_array();
  }
  if (item.excludes) {
    w.key("excludes");
    w.begin_array();
    for (const CurationExclude& exc : *item.excludes) {
      w.begin_object();
      w.member_string("id", exc.id);
      w.end_object();
    }
    w.end_array();
  }
  if (item.filter_by) w.member_string("filter_by", *item.filter_by);
  if (item.sort_by) w.member_string("sort_by", *item.sort_by);
  if (item.replace_query) w.member_string("replace_query", *item.replace_query);
  // For the optional flags the condition asks whether a value was given, not whether it is true;
  // an explicit false is written out.
  if (item.remove_matched_tokens)
    w.member_bool("remove_matched_tokens", *item.remove_matched_tokens);
  if (item.filter_curated_hits) w.member_bool("filter_curated_hits", *item.filter_curated_hits);
  // Dropping an explicit false here would change behaviour after a reload, because
  // apply_curation_rules takes an absent stop_processing as true.
  if (item.stop_processing) w.member_bool("stop_processing", *item.stop_processing);
  if (item.effective_from_ts) w.member_i64("effective_from_ts", *item.effective_from_ts);
  if (item.effective_to_ts) w.member_i64("effective_to_ts", *item.effective_to_ts);
  if (item.metadata) w.member_value("metadata", *item.metadata);
  w.end_object();
}

void write_curation_set(common::JsonWriter& w, const CurationSet& set) {
  w.begin_object();
  w.member_string("name", set.name);
  if (set.description) w.member_string("description", *set.description);
  // Written even for a set without items, as an empty array.
  w.key("items");
  w.begin_array();
  for (const CurationItem& item : set.items) write_curation_item(w, item);
  w.end_array();
  w.end_object();
}

// Builds the same content as write_curation_item, with the same rules on presence, as values in
// memory. The order of the assignments below has no bearing on the printed order, which the list
// form takes from the names.
boost::json::array curation_items_json_value(std::span<const CurationItem> items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const CurationItem& item : items) {
    boost::json::object o;
    o["id"] = item.id;
    boost::json::object rule;
    if (item.rule.query) rule["query"] = *item.rule.query;
    if (item.rule.match) rule["match"] = *item.rule.match;
    if (item.rule.filter_by) rule["filter_by"] = *item.rule.filter_by;
    if (item.rule.tags) rule["tags"] = strings_value(*item.rule.tags);
    // Assigned even when no member was set, so the rule shows as {} just as in the single-object
    // form.
    o["rule"] = std::move(rule);
    if (item.includes) {
      // A local array per item, moved into the object once complete.
      boost::json::array a;
      for (const CurationInclude& inc : *item.includes) {
        a.push_back(boost::json::object{{"id", inc.id}, {"position", inc.position}});
      }
      o["includes"] = std::move(a);
    }
    if (item.excludes) {
      boost::json::array a;
      for (const CurationExclude& exc : *item.excludes)
        a.push_back(boost::json::object{{"id", exc.id}});
      o["excludes"] = std::move(a);
    }
    if (item.filter_by) o["filter_by"] = *item.filter_by;
    if (item.sort_by) o["sort_by"] = *item.sort_by;
    if (item.replace_query) o["replace_query"] = *item.replace_query;
    if (item.remove_matched_tokens) o["remove_matched_tokens"] = *item.remove_matched_tokens;
    if (item.filter_curated_hits) o["filter_curated_hits"] = *item.filter_curated_hits;
    if (item.stop_processing) o["stop_processing"] = *item.stop_processing;
    if (item.effective_from_ts) o["effective_from_ts"] = *item.effective_from_ts;
    if (item.effective_to_ts) o["effective_to_ts"] = *item.effective_to_ts;
    if (item.metadata) o["metadata"] = *item.metadata;
    // The object is moved, so the item's texts are copied once, when they are assigned above.
    out.push_back(std::move(o));
  }
  return out;
}

boost::json::object curation_set_json_value(const CurationSet& set) {
  boost::json::object o;
  o["name"] = set.name;
  if (set.description) o["description"] = *set.description;
  // Present for an empty set too, as an empty array, which matches write_curation_set.
  o["items"] = curation_items_json_value(set.items);
  return o;
}

}  // namespace halvex::search
