// Merge of partial indexes: the inverted index of every searchable field, the string,
// numeric and bool filter indexes, and the segment's word forms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "builder/partial_index.hpp"
#include "index/bool_filter_index.hpp"
#include "index/inverted_index.hpp"
#include "index/numeric_filter_index.hpp"
#include "index/string_filter_index.hpp"

namespace halvex::builder {

struct MergedIndex {
  index::InvertedMap inverted;
  index::StringFilterMap string_filters;
  index::NumericFilterMap numeric_filters;
  index::BoolFilterMap bool_filters;
  StringMap<std::string> word_forms;
};

// Unites `partials` (taken over, released one by one) and builds the per-field indexes on the
// shared pool. `searchable` and `filterable` are only reported.
MergedIndex merge_partial_indexes(std::vector<PartialIndex> partials, std::uint32_t doc_count,
                                  std::size_t searchable, std::size_t filterable);

// One field's inverted index: per term the documents and their frequencies (the sum of a
// document's postings, saturated at 65535), terms by bytes, lengths by document number.
index::FrozenFieldIndex build_field_inverted_index(StringMap<TermEntry> terms,
                                                   std::vector<FieldLength> lengths,
                                                   std::uint32_t doc_count);

// Values sorted by bytes with their documents.
index::StringFilterIndex build_string_filter(StringMap<Roaring> values);

// The two bitmaps; nullopt when both lists are empty.
std::optional<index::BoolFilterIndex> build_bool_filter(BoolLists lists);

}  // namespace halvex::builder
