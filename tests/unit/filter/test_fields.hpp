// A fixed field table for the filter tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "filter/field_lookup.hpp"

namespace halvex::filter::testing {

// Serves a fixed list of named, typed fields to code that resolves names through FieldLookup, so
// filter tests need no real schema. A field's id is its position in the list, and a lookup scans
// the list for the name.
class TestFields : public FieldLookup {
 public:
  TestFields() {
    using c = schema::FieldType;
    // Expected ids in the tests and the name list of the segment fixture follow this order, so new
    // fields belong at the end.
    names_ = {
        {"title", c::String},                // 0
        {"tags", c::StringArray},            // 1
        {"n", c::Int32},                     // 2
        {"count", c::Int64},                 // 3
        {"price", c::Float64},               // 4
        {"flag", c::Bool},                   // 5
        {"loc", c::GeoPoint},                // 6
        {"locs", c::GeoPointArray},          // 7
        {"code", c::String},                 // 8
        {"star", c::StringStar},             // 9
        {"ints", c::Int32Array},             // 10
        {"a", c::Int32},                     // 11
        {"b", c::Int32},                     // 12
        {"c", c::Int32},                     // 13
        {"x", c::String},                    // 14
        {"variants.color", c::StringArray},  // 15
        {"variants.size", c::Int32Array},    // 16
        {"variants.price", c::Float64},      // 17
        {"vec", c::FloatArray},              // 18
        {"counts", c::Int64Array},           // 19
    };
  }

  std::optional<FilterField> find_field(std::string_view name) const override {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // The comparison is exact, including case and dots: "variants.size" gives id 16, while
      // "size" or "Variants.size" falls through to nullopt.
      if (names_[i].first == name)
        return FilterField{static_cast<std::uint16_t>(i), names_[i].second};
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, schema::FieldType::Code>> names_;
};

}  // namespace halvex::filter::testing
