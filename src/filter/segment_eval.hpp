// evaluate_filter_on_segment: a filter tree -> the bitmap of a segment's matching documents.
#pragma once

#include <functional>
#include <roaring/roaring.hh>

#include "filter/filter_node.hpp"
#include "filter/leaf_ops.hpp"
#include "index/index_segment.hpp"

namespace halvex::filter {

// The documents of one segment a JOIN leaf selects; called from pool threads inside a wide Or.
using JoinLeafEvaluator = std::function<Roaring(const FilterNode::Join&)>;

// What evaluation reads of one segment. Borrows; the segment must outlive the view.
struct SegmentFilterView {
  FilterMaps maps;
  const index::GeoMap& geo;
  const Roaring& all_docs;  // the universe, deleted documents included
  const index::DocStore& docs;
  std::uint32_t doc_count = 0;
  const JoinLeafEvaluator* join = nullptr;  // null: a Join leaf is empty

  static SegmentFilterView of(const index::IndexSegment& segment) {
    return {{segment.string_filters, segment.numeric_filters, segment.bool_filters},
            segment.geo,
            segment.all_docs,
            segment.docs,
            segment.doc_count()};
  }
};

// The documents of the segment matching `node` (deleted ones included: the caller removes
// them). Never fails: a field without the index a leaf needs matches nothing, so its
// negation matches the universe. NotEq and Not are complements within the universe;
// And of no children and AllOf of no values are empty; a Join goes to the view's `join`
// (empty without one). An Or of three
// or more children evaluates them in parallel on the calling thread's task arena (the
// process-wide pool when the caller is not a pool thread). A numeric range over a stored
// scalar field may be answered from the stored values instead of the key bitmaps (inside an
// And once the other children have narrowed the set, or when it spans very many keys); the
// answer is the same. Thread-safe.
Roaring evaluate_filter_on_segment(const FilterNode& node, const SegmentFilterView& segment);
Roaring evaluate_filter_on_segment(const FilterNode& node, const index::IndexSegment& segment);

}  // namespace halvex::filter
