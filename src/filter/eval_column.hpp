// Numeric comparisons decided from a segment's stored values instead of its key bitmaps.
//
// A range over many keys of a numeric index touches every key's bitmap; when only a few
// candidates remain (an And whose other children are selective, or a deferred check), reading
// each candidate's stored value is far cheaper and gives the same answer: the index keys are
// made from the same values by the same rule.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>

#include "filter/filter_node.hpp"
#include "index/doc_store.hpp"
#include "index/numeric_filter_index.hpp"

namespace halvex::filter {

// The field and key bounds of a Gt, Ge, Lt, Le or Range node; nullopt for other kinds.
struct NumericRangeSpec {
  std::uint16_t field = 0;
  index::NumericBound lower;
  index::NumericBound upper;
};
std::optional<NumericRangeSpec> numeric_range_of(const FilterNode& node);

// A numeric range over one scalar int32, int64 or float column. Borrows the column.
class ColumnRange {
 public:
  // Only for a field that has both a numeric index with keys (so the field is indexed) and a
  // scalar numeric column in the store; nullopt otherwise.
  static std::optional<ColumnRange> make(const NumericRangeSpec& spec,
                                         const index::NumericFilterMap& numerics,
                                         const index::DocStore& docs);

  // The number of index keys inside the range: the bitmaps the index path would touch.
  std::size_t key_count() const { return key_count_; }

  bool contains(std::uint32_t doc) const;
  // The candidates whose value lies in the range.
  Roaring filter(const Roaring& candidates) const;

 private:
  ColumnRange() = default;
  bool key_in_range(std::int64_t key) const;
  std::int64_t key_of(std::uint32_t doc) const;

  NumericRangeSpec spec_;
  const index::DocColumn* column_ = nullptr;
  std::size_t key_count_ = 0;
};

}  // namespace halvex::filter
