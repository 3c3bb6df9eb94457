// StringFilterIndex: exact-value document sets of one string field.
#pragma once

#include <roaring/roaring.hh>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/filter_indexes.hpp"

namespace halvex::index {

// Immutable once built; read by any number of threads without locking.
struct StringFilterIndex {
  std::vector<std::string> values;  // distinct, ascending by bytes
  std::vector<Roaring> bitmaps;     // parallel to values

  // Sorts the pairs by value and unites the bitmaps of equal values.
  static StringFilterIndex build(std::vector<std::pair<std::string, Roaring>> pairs);

  // The documents whose value equals `value` byte for byte, or nullptr. The pointer lives as
  // long as the index.
  const Roaring* get(std::string_view value) const;

  void shrink_to_fit();

  bool operator==(const StringFilterIndex&) const = default;
};

using StringFilterMap = FieldMap<StringFilterIndex>;

}  // namespace halvex::index
