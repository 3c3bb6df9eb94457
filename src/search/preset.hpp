// Presets: stored search parameters under an id, their JSON forms, and apply_preset.
//
// A PresetValue is untagged in JSON: an object whose member "searches" occurs once and holds
// an array of objects is a Multi (one parameter object per multi-search search; its other
// members are dropped); any other object is a Single (the object whole); anything else is
// refused with "data did not match any variant of untagged enum PresetValue". Parameter
// objects are generic JSON maps: written with their keys in byte order.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <variant>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "search/search_request.hpp"

namespace halvex::common {
class JsonWriter;
}

namespace halvex::search {

struct PresetValue {
  struct Single {
    boost::json::object params;
    bool operator==(const Single&) const = default;
  };
  struct Multi {
    std::vector<boost::json::object> searches;
    bool operator==(const Multi&) const = default;
  };
  std::variant<Single, Multi> value;

  const Single* single() const { return std::get_if<Single>(&value); }
  bool operator==(const PresetValue&) const = default;
};

struct Preset {
  std::string id;
  PresetValue value;
  bool operator==(const Preset&) const = default;
};

// Whether a Preset's `id` must be present. A PUT body may leave it out (absent or null): the
// path names the preset. A present id must still be a string.
enum class PresetIdRule : bool { Required, Optional };

Status read_preset_value(common::JsonCursor& cursor, PresetValue& out);
// Object form (unknown members skipped) or the array [id, value].
Status read_preset(common::JsonCursor& cursor, Preset& out,
                   PresetIdRule id_rule = PresetIdRule::Required);

// {"id":...,"value":...}: a Multi as {"searches":[...]}, a Single as its object.
void write_preset(common::JsonWriter& w, const Preset& preset);
std::string preset_json(const Preset& preset);  // compact

// Fills the request's parameters that it leaves at their defaults from a Single preset (q,
// filter_by, sort_by, facet_by, per_page, page, highlight_fields, group_by, group_limit,
// group_missing_values, text_match_type, stopwords, synonym_sets, max_facet_values,
// facet_query, highlight_start_tag, highlight_end_tag, highlight_affix_num_tokens), each only
// from a value of its JSON type (counts: non-negative integers). A Multi changes nothing.
// per_page and page are then brought back into 1..250 and 1..1000.
void apply_preset(SearchRequest& request, const PresetValue& preset);

}  // namespace halvex::search
