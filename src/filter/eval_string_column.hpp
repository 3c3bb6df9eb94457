// String equality and word runs decided from a segment's stored column.
//
// A segment keeps an exact-value index only for string fields that are facets (or not
// searchable); a searchable string that is no facet has just its stored column. That column
// holds each distinct string once (a dictionary, or the distinct texts of a text column) and
// one number per document, so a leaf is decided by testing the distinct strings once and then
// reading one number per candidate: no memory is kept for it, and the answer is the one the
// stored values give, as for documents not yet in a segment.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string_view>
#include <vector>

#include "filter/filter_value.hpp"
#include "filter/leaf_ops.hpp"
#include "index/doc_store.hpp"

namespace halvex::filter {

class StringColumnMatch {
 public:
  // Documents whose value equals one of `values` byte for byte. Nullopt when the segment has
  // an exact-value index of the field, when a value is not a string, or when the field's
  // stored column is not a scalar string column (the index path then answers).
  static std::optional<StringColumnMatch> equal_any(std::uint16_t field,
                                                    std::span<const FilterValue> values,
                                                    const FilterMaps& maps,
                                                    const index::DocStore& docs);
  // Documents whose value holds the words of one of `texts` as a run (PhraseMatcher rule).
  // Nullopt as for equal_any.
  static std::optional<StringColumnMatch> words_any(std::uint16_t field,
                                                    std::span<const std::string_view> texts,
                                                    const FilterMaps& maps,
                                                    const index::DocStore& docs);

  // True when the field is a scalar string column without an exact-value index.
  static bool applies(std::uint16_t field, const FilterMaps& maps, const index::DocStore& docs);

  bool contains(std::uint32_t doc) const;
  // The candidates whose value is wanted.
  Roaring filter(const Roaring& candidates) const;

 private:
  StringColumnMatch() = default;
  std::uint32_t code_of(std::uint32_t doc) const;

  const index::DocColumn* column_ = nullptr;
  std::vector<std::uint8_t> wanted_;  // by dictionary code or text entry
  bool any_ = false;
};

}  // namespace halvex::filter
