// IndexMemoryBreakdown: the estimate of a segment's heap bytes per component, computed from
// list lengths and capacities, string lengths and bitmap container headers only (never from
// document values). An estimate by definition, not a measurement.
#pragma once

#include <array>
#include <cstdint>
#include <roaring/roaring.hh>
#include <string_view>
#include <utility>

namespace halvex::index {

struct IndexSegment;

struct IndexMemoryBreakdown {
  std::uint64_t total_bytes = 0;  // the 14 fields below + 512
  std::uint64_t docs_bytes = 0;
  std::uint64_t inverted_bytes = 0;
  std::uint64_t string_filter_bytes = 0;
  std::uint64_t numeric_filter_bytes = 0;
  std::uint64_t bool_filter_bytes = 0;
  std::uint64_t sort_bytes = 0;
  std::uint64_t geo_bytes = 0;
  std::uint64_t vector_bytes = 0;
  std::uint64_t all_docs_bitmap_bytes = 0;
  std::uint64_t symspell_bytes = 0;
  std::uint64_t prefix_bytes = 0;
  std::uint64_t id_map_bytes = 0;
  std::uint64_t gpu_bitmap_bytes = 0;
  std::uint64_t reference_bytes = 0;

  // The fields in declaration order with their JSON names ("total_bytes", ...).
  std::array<std::pair<std::string_view, std::uint64_t>, 15> named_fields() const;

  // Field-wise sum, saturating (the breakdown of several segments together).
  IndexMemoryBreakdown& operator+=(const IndexMemoryBreakdown& o);

  bool operator==(const IndexMemoryBreakdown&) const = default;
};

// R(b): 64 for an empty bitmap; otherwise 40 per 65536-block spanned between the smallest and
// the largest value plus the portable serialised size S, charged 30 % more (⌊1.3 × S⌋) unless
// the bitmap averages more than 4096 values per spanned block.
std::uint64_t bitmap_estimate_bytes(const Roaring& b);

IndexMemoryBreakdown memory_breakdown(const IndexSegment& segment);

}  // namespace halvex::index
