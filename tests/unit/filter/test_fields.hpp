// A fixed field table for the filter tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "filter/field_lookup.hpp"

namespace halvex::filter::testing {

class TestFields : public FieldLookup {
 public:
  TestFields() {
    namespace c = field_type_code;
    names_ = {
        {"title", c::kString},            // 0
        {"tags", c::kStringArray},        // 1
        {"n", c::kInt32},                 // 2
        {"count", c::kInt64},             // 3
        {"price", c::kFloat64},           // 4
        {"flag", c::kBool},               // 5
        {"loc", c::kGeoPoint},            // 6
        {"locs", c::kGeoPointArray},      // 7
        {"code", c::kString},             // 8
        {"star", c::kStringStar},         // 9
        {"ints", c::kInt32Array},         // 10
        {"a", c::kInt32},                 // 11
        {"b", c::kInt32},                 // 12
        {"c", c::kInt32},                 // 13
        {"x", c::kString},                // 14
        {"variants.color", c::kStringArray},  // 15
        {"variants.size", c::kInt32Array},    // 16
        {"variants.price", c::kFloat64},      // 17
        {"vec", c::kFloatArray},              // 18
        {"counts", c::kInt64Array},           // 19
    };
  }

  std::optional<FilterField> find_field(std::string_view name) const override {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i].first == name) return FilterField{static_cast<std::uint16_t>(i), names_[i].second};
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::uint16_t>> names_;
};

}  // namespace halvex::filter::testing
