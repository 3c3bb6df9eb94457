// Reading and writing synonym items and sets.
#include "synonyms/synonym_json.hpp"

#include "common/json_write.hpp"

namespace halvex::synonyms {
namespace {

// Reads synonym items and sets through static record shapes and writes them back member by member.
// A shape fixes the position of each member, and the read callbacks receive that position as an
// index, so the order here must match the switch in read_synonym_item and the test in
// read_synonym_set. Both item shapes hold the same five positions and differ only in whether `id`
// is required, which lets one switch serve both. The set reader and the single-object set writer
// hand each element to the item functions, while the list form writes its items itself.
const common::RecordShape& item_shape(ItemIdRule rule) {
  static const common::RecordShape required("SynonymItem", {{"id", true, true},
                                                            {"synonyms", true, true},
                                                            {"root", false, true},
                                                            {"locale", false, true},
                                                            {"symbols_to_index", false, true}});
  static const common::RecordShape optional("SynonymItem", {{"id", false, true},
                                                            {"synonyms", true, true},
                                                            {"root", false, true},
                                                            {"locale", false, true},
                                                            {"symbols_to_index", false, true}});
  return rule == ItemIdRule::Required ? required : optional;
}

const common::RecordShape& set_shape() {
  static const common::RecordShape shape("SynonymSet",
                                         {{"name", false, true}, {"items", true, true}});
  return shape;
}

}  // namespace

Status read_synonym_item(common::JsonCursor& cursor, SynonymItem& out, ItemIdRule id_rule) {
  return cursor.read_record(item_shape(id_rule),
                            [&](common::JsonCursor& m, std::size_t i) -> Status {
                              switch (i) {
                                case 0:
                                  // Under the optional rule a null is consumed and `out.id` keeps
                                  // the value the caller gave it. Under the required rule the null
                                  // goes on to read_string.
                                  if (id_rule == ItemIdRule::Optional && m.take_null()) return {};
                                  return m.read_string(out.id);
                                case 1:
                                  return m.read_string_list(out.synonyms);
                                case 2:
                                  return m.read_opt_string(out.root);
                                case 3:
                                  return m.read_opt_string(out.locale);
                                // Index 4, the last position in both shapes.
                                default:
                                  return m.read_opt_string_list(out.symbols_to_index);
                              }
                            });
}

// On failure `out` may be partly filled, with the items before the bad one already in place, so
// callers should use it only after success.
Status read_synonym_set(common::JsonCursor& cursor, SynonymSet& out) {
  return cursor.read_record(set_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    if (i == 0) {
      // Read through an optional so that a null name is accepted and becomes an empty string.
      std::optional<std::string> name;
      if (auto st = m.read_opt_string(name); !st) return st;
      out.name = name.value_or("");
      return {};
    }
    // Drops items left from earlier use of `out`, since the loop below only appends.
    out.items.clear();
    return m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
      // A new item for each element keeps an optional value from carrying over: a `root` in one
      // item must not appear in the next. The default id rule applies, so items inside a set need
      // an id.
      SynonymItem item;
      if (auto st = read_synonym_item(e, item); !st) return st;
      out.items.push_back(std::move(item));
      return {};
    });
  });
}

void write_synonym_item(common::JsonWriter& w, const SynonymItem& item) {
  w.begin_object();
  w.member_string("id", item.id);
  w.member_strings("synonyms", item.synonyms);
  // Presence decides, not content: a root that holds an empty string is still written.
  if (item.root) w.member_string("root", *item.root);
  if (item.locale) w.member_string("locale", *item.locale);
  if (item.symbols_to_index) w.member_strings("symbols_to_index", *item.symbols_to_index);
  w.end_object();
}

void write_synonym_set(common::JsonWriter& w, const SynonymSet& set) {
  w.begin_object();
  w.member_string("name", set.name);
  w.key("items");
  w.begin_array();
  for (const SynonymItem& item : set.items) write_synonym_item(w, item);
  w.end_array();
  w.end_object();
}

// Members go out in ascending order of their names, in the set and in each item. That differs from
// the order in write_synonym_item, so the item is written out here instead of calling it.
void write_synonym_set_listed(common::JsonWriter& w, const SynonymSet& set) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const SynonymItem& item : set.items) {
    w.begin_object();
    w.member_string("id", item.id);
    if (item.locale) w.member_string("locale", *item.locale);
    if (item.root) w.member_string("root", *item.root);
    if (item.symbols_to_index) w.member_strings("symbols_to_index", *item.symbols_to_index);
    w.member_strings("synonyms", item.synonyms);
    w.end_object();
  }
  w.end_array();
  w.member_string("name", set.name);
  w.end_object();
}

}  // namespace halvex::synonyms
