// Merging sort indexes: the sort index of documents renumbered part after part, made from the
// parts' own indexes instead of sorting every value again.
//
// The kept documents of a part take ascending new numbers and the parts follow one another,
// so a part's order restricted to its kept documents is already in merged order (ties by
// document number included); the parts' orders are joined by a galloping merge, a few
// comparisons per document of the smaller side, and the ranks follow in one pass. The merged
// column takes the layout build_sort_index chooses for the merged values (plain below 1000
// documents, one-byte codes up to 254 distinct values, 32-bit deltas for a narrow int64
// range, four-byte codes for many strings); a coded part's codes are translated through its
// table, value by value only where a part is plain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "index/sort_index.hpp"
#include "schema/field_type.hpp"

namespace halvex::index {

inline constexpr std::uint32_t kSortDropped = 0xFFFFFFFF;

// One part of a merge: its documents 0..doc_count-1, of which the kept ones take new numbers.
struct SortMergePart {
  const SortIndex* index = nullptr;  // over the part's documents; nullptr: none
  std::uint32_t doc_count = 0;
  std::uint32_t base = 0;              // new number of the part's first kept document
  std::span<const std::uint32_t> map;  // old -> new number or kSortDropped; empty: base + old
};

// The sort index of a field of `type` over `doc_count` documents, the parts' kept documents in
// order; equal (==) to build_sort_index over the same values. Nullopt, for the caller to build
// it instead, when a part with kept documents has no index, one of another size or of a kind
// `type` never gives, or when the parts do not number exactly 0..doc_count-1 in order.
std::optional<SortIndex> merge_sort_index(schema::FieldType type,
                                          std::span<const SortMergePart> parts,
                                          std::uint32_t doc_count);

}  // namespace halvex::index
