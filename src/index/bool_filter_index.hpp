// BoolFilterIndex: the documents of one boolean field holding true and those holding false.
#pragma once

#include <roaring/roaring.hh>

#include "index/filter_indexes.hpp"

namespace halvex::index {

// A bool[] document holding both values is in both bitmaps.
struct BoolFilterIndex {
  Roaring trues;
  Roaring falses;

  const Roaring& get(bool value) const { return value ? trues : falses; }

  bool operator==(const BoolFilterIndex&) const = default;
};

using BoolFilterMap = FieldMap<BoolFilterIndex>;

}  // namespace halvex::index
