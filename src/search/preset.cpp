// Preset records: reading, writing and applying them to a search request.
#include "search/preset.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "common/json_write.hpp"
#include "search/request_building.hpp"

namespace halvex::search {
namespace {

constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum PresetValue";

// The two shapes differ only in whether id must be present. Member order sets the index that
// read_preset tests: id is 0, value is 1.
const common::RecordShape& preset_shape(PresetIdRule rule) {
  static const common::RecordShape required("Preset", {{"id", true, true}, {"value", true, true}});
  static const common::RecordShape optional("Preset", {{"id", false, true}, {"value", true, true}});
  return rule == PresetIdRule::Required ? required : optional;
}

// Boost.JSON holds integers as int64 or uint64, so both kinds are tested. A negative integer, a
// double such as 10.0 or a string is no count.
bool is_count(const boost::json::value& v) {
  return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0);
}

// Call only after is_count() has accepted the value: a negative int64 would wrap to a huge number.
std::uint64_t count_of(const boost::json::value& v) {
  return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
}

}  // namespace

Status read_preset_value(common::JsonCursor& cursor, PresetValue& out) {
  if (cursor.peek_kind() != common::JsonKind::Object) {
    cursor.skip();
    return fail(cursor.error(kNoVariant));
  }
  // One pass over the members: the whole object (a repeated name keeps its last value) for
  // Single, and how often "searches" occurs for Multi.
  boost::json::object params;
  // Counted apart from params, which keeps one entry per name and so cannot show a repeat. With
  // two "searches" members the count is 2 and the object becomes a Single holding the last of
  // them.
  std::size_t searches_seen = 0;
  auto st = cursor.read_map([&](common::JsonCursor& m, std::string_view key) -> Status {
    boost::json::value v;
    if (auto r = m.read_json_value(v); !r) return r;
    if (key == "searches") ++searches_seen;
    params[key] = std::move(v);
    return {};
  });
  if (!st) return st;
  if (searches_seen == 1) {
    const boost::json::value& searches = params.at("searches");
    // all_of is true for an empty array, so {"searches":[]} becomes a Multi with no searches,
    // while {"searches":[1]} falls through to Single.
    if (searches.is_array() &&
        std::ranges::all_of(searches.get_array(),
                            [](const boost::json::value& e) { return e.is_object(); })) {
      PresetValue::Multi multi;
      multi.searches.reserve(searches.get_array().size());
      for (const boost::json::value& e : searches.get_array()) {
        multi.searches.push_back(e.get_object());
      }
      out.value = std::move(multi);
      return {};
    }
  }
  out.value = PresetValue::Single{std::move(params)};
  return {};
}

Status read_preset(common::JsonCursor& cursor, Preset& out, PresetIdRule id_rule) {
  return cursor.read_record(preset_shape(id_rule),
                            [&](common::JsonCursor& m, std::size_t i) -> Status {
                              if (i == 1) return read_preset_value(m, out.value);
                              // A null id is consumed here and leaves out.id as the caller had it.
                              // Under Required a null goes on to read_string.
                              if (id_rule == PresetIdRule::Optional && m.take_null()) return {};
                              return m.read_string(out.id);
                            });
}

void write_preset(common::JsonWriter& w, const Preset& preset) {
  w.begin_object();
  w.member_string("id", preset.id);
  w.key("value");
  if (const auto* single = preset.value.single()) {
    w.value(boost::json::value(single->params));
  } else {
    // single() returned null, so the variant holds its other alternative. Writing "searches" once,
    // with objects only, lets read_preset_value read it back as a Multi.
    const auto& multi = std::get<PresetValue::Multi>(preset.value.value);
    w.begin_object();
    w.key("searches");
    w.begin_array();
    for (const boost::json::object& s : multi.searches) w.value(boost::json::value(s));
    w.end_array();
    w.end_object();
  }
  w.end_object();
}

std::string preset_json(const Preset& preset) {
  common::JsonWriter w;
  write_preset(w, preset);
  return w.take();
}

void apply_preset(SearchRequest& r, const PresetValue& preset) {
  const PresetValue::Single* single = preset.single();
  // A Multi returns before the clamps at the end, so the request's own per_page and page stay as
  // they came.
  if (single == nullptr) return;
  const boost::json::object& p = single->params;

  // Only an unset optional is filled, so even an empty string in the request wins over the preset.
  // A preset value of another type is passed over without an error.
  auto text = [&](std::string_view key, std::optional<std::string>& field) {
    if (field) return;
    auto it = p.find(key);
    if (it != p.end() && it->value().is_string()) field.emplace(it->value().get_string());
  };
  auto count = [&](std::string_view key, std::optional<std::uint64_t>& field) {
    if (field) return;
    auto it = p.find(key);
    if (it != p.end() && is_count(it->value())) field = count_of(it->value());
  };

  if (r.q.empty() || r.q == "*") {
    auto it = p.find("q");
    if (it != p.end() && it->value().is_string()) r.q = it->value().get_string();
  }
  // The flag is written only when the request had no filter: true if the preset supplied one, else
  // false. A request with its own filter keeps the flag it came with.
  if (!r.filter_by) {
    text("filter_by", r.filter_by);
    r.filter_by_from_preset = r.filter_by.has_value();
  }
  text("sort_by", r.sort_by);
  text("facet_by", r.facet_by);
  // The default is recognised by its value, 10 here and 1 for page below. A preset's 0 or 500 is
  // stored as it is and becomes 1 or 250 in the clamp at the end.
  if (r.per_page == 10) {
    auto it = p.find("per_page");
    if (it != p.end() && is_count(it->value())) r.per_page = count_of(it->value());
  }
  if (r.page == 1) {
    auto it = p.find("page");
    if (it != p.end() && is_count(it->value())) r.page = count_of(it->value());
  }
  text("highlight_fields", r.highlight_fields);
  text("group_by", r.group_by);
  count("group_limit", r.group_limit);
  if (!r.group_missing_values) {
    auto it = p.find("group_missing_values");
    if (it != p.end() && it->value().is_bool()) r.group_missing_values = it->value().get_bool();
  }
  text("text_match_type", r.text_match_type);
  text("stopwords", r.stopwords);
  text("synonym_sets", r.synonym_sets);
  count("max_facet_values", r.max_facet_values);
  text("facet_query", r.facet_query);
  text("highlight_start_tag", r.highlight_start_tag);
  text("highlight_end_tag", r.highlight_end_tag);
  count("highlight_affix_num_tokens", r.highlight_affix_num_tokens);

  // A preset's numbers go through the same ranges as the request's own, so that the paging
  // arithmetic downstream never sees a page of 0 or a product past its range.
  r.per_page = std::clamp<std::uint64_t>(r.per_page, 1, max_per_page);
  r.page = std::clamp<std::uint64_t>(r.page, 1, max_page);
}

}  // namespace halvex::search
