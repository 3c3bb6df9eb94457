// Deferred filter evaluation: whether a search tests its filter per text candidate instead
// of narrowing text matching with a bitmap, the estimate behind that choice, and the check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <vector>

#include "filter/filter_node.hpp"
#include "filter/segment_eval.hpp"

namespace halvex::filter {

// Segments and estimates below these stay on the bitmap path, where the filter also
// narrows text matching.
inline constexpr std::uint64_t kDeferMinDocuments = 10001;
inline constexpr std::uint64_t kDeferMinEstimate = 10001;

struct FilterEstimate {
  std::uint64_t count = 0;  // estimated matching documents, at most the document count
  bool complete = false;    // every node of the tree could be estimated
};

// Estimated matches of `node` over a segment of `doc_count` documents (deleted ones
// included): exact counts for equality leaves, half the documents for a comparison and a
// quarter for a range or geo leaf, the smallest child for And; any other kind counts every
// document and clears `complete`.
FilterEstimate estimate_filter_matches(const FilterNode& node, const FilterMaps& maps,
                                       std::uint64_t doc_count);

// True when the tree holds a Join (through Not, And and Or).
bool filter_has_join(const FilterNode& node);

// True when every leaf is Eq, NotEq, InList or AllOf (through Not, And and Or).
bool filter_is_equality_only(const FilterNode& node);

// The per-segment decision: defer only a text query's filter over a segment of at least
// kDeferMinDocuments documents whose estimate is complete and at least kDeferMinEstimate,
// holding no Join and not made of equality leaves alone.
bool should_defer_filter(const FilterNode& node, const SegmentFilterView& segment, bool text_query);

// A filter prepared for testing many documents of one segment: equality leaves keep a
// pointer to the index's bitmap and test membership in place; ranges on stored scalar numeric
// fields read the document's value; every other leaf (other ranges, geo, word runs, nested
// AND) is evaluated once into its set. Decides every document as
// evaluate_filter_on_segment does. Borrows the segment, which must outlive it; matches() is
// const and may be called from several threads.
class DeferredFilter {
 public:
  DeferredFilter(const FilterNode& node, const SegmentFilterView& segment);
  DeferredFilter(DeferredFilter&&) noexcept;
  DeferredFilter& operator=(DeferredFilter&&) noexcept;
  ~DeferredFilter();

  bool matches(std::uint32_t doc) const;

  // The candidates that match, in ascending order.
  Roaring filter(const Roaring& candidates) const;

  struct Step;

 private:
  std::unique_ptr<Step> root_;
};

// One-document form of DeferredFilter (prepares the filter on every call: for many
// documents build a DeferredFilter once).
bool filter_matches_segment_document(const FilterNode& node, std::uint32_t doc,
                                     const SegmentFilterView& segment);

}  // namespace halvex::filter
