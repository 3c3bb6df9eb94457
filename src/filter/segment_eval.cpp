// Recursive bitmap evaluation of a filter tree over one segment.
#include "filter/segment_eval.hpp"

#include <tbb/parallel_for.h>

#include <limits>
#include <vector>

namespace halvex::filter {
namespace {

Roaring union_of(std::vector<const Roaring*>& parts) {
  if (parts.empty()) return {};
  if (parts.size() == 1) return *parts[0];
  return Roaring::fastunion(parts.size(), parts.data());
}

Roaring complement(const Roaring& universe, const Roaring& set) { return universe - set; }

const FilterValue& smallest_key() {
  static const FilterValue v = FilterValue::integer(std::numeric_limits<std::int64_t>::min());
  return v;
}

struct Evaluator {
  const SegmentFilterView& s;

  Roaring operator()(const FilterNode::Eq& n) const {
    return equal_value_bitmap(n.field, n.value, s.maps);
  }
  Roaring operator()(const FilterNode::NotEq& n) const {
    const Roaring* b = find_value_bitmap(n.field, n.value, s.maps);
    return b ? complement(s.all_docs, *b) : Roaring(s.all_docs);
  }
  Roaring operator()(const FilterNode::InList& n) const {
    std::vector<const Roaring*> parts;
    parts.reserve(n.values.size());
    for (const FilterValue& v : n.values) {
      if (const Roaring* b = find_value_bitmap(n.field, v, s.maps)) parts.push_back(b);
    }
    return union_of(parts);
  }
  Roaring operator()(const FilterNode::AllOf& n) const {
    if (n.values.empty()) return {};
    Roaring out;
    for (std::size_t i = 0; i < n.values.size(); ++i) {
      const Roaring* b = find_value_bitmap(n.field, n.values[i], s.maps);
      if (b == nullptr) return {};
      if (i == 0) {
        out = *b;
      } else {
        out &= *b;
      }
      if (out.isEmpty()) break;
    }
    return out;
  }
  Roaring operator()(const FilterNode::Gt& n) const {
    return numeric_range_bitmap(n.field, n.value, false, nullptr, false, s.maps.numerics);
  }
  Roaring operator()(const FilterNode::Ge& n) const {
    return numeric_range_bitmap(n.field, n.value, true, nullptr, false, s.maps.numerics);
  }
  Roaring operator()(const FilterNode::Lt& n) const {
    return numeric_range_bitmap(n.field, smallest_key(), true, &n.value, false, s.maps.numerics);
  }
  Roaring operator()(const FilterNode::Le& n) const {
    return numeric_range_bitmap(n.field, smallest_key(), true, &n.value, true, s.maps.numerics);
  }
  Roaring operator()(const FilterNode::Range& n) const {
    return numeric_range_bitmap(n.field, n.lower, true, &n.upper, true, s.maps.numerics);
  }
  Roaring operator()(const FilterNode::StrMatch& n) const {
    return string_match_bitmap(n.field, n.text, s.maps.strings);
  }
  Roaring operator()(const FilterNode::GeoRadius& n) const { return geo_radius_bitmap(n, s.geo); }
  Roaring operator()(const FilterNode::GeoBox& n) const { return geo_box_bitmap(n, s.geo); }
  Roaring operator()(const FilterNode::And& n) const {
    if (n.children.empty()) return {};
    Roaring out = evaluate_filter_on_segment(n.children[0], s);
    // An empty intersection stays empty: the remaining children cannot change it.
    for (std::size_t i = 1; i < n.children.size() && !out.isEmpty(); ++i) {
      out &= evaluate_filter_on_segment(n.children[i], s);
    }
    return out;
  }
  Roaring operator()(const FilterNode::Or& n) const {
    const std::size_t k = n.children.size();
    if (k == 0) return {};
    if (k <= 2) {
      Roaring out = evaluate_filter_on_segment(n.children[0], s);
      if (k == 2) out |= evaluate_filter_on_segment(n.children[1], s);
      return out;
    }
    std::vector<Roaring> results(k);
    tbb::parallel_for(std::size_t{0}, k, [&](std::size_t i) {
      results[i] = evaluate_filter_on_segment(n.children[i], s);
    });
    std::vector<const Roaring*> parts;
    parts.reserve(k);
    for (const Roaring& r : results) parts.push_back(&r);
    return union_of(parts);
  }
  Roaring operator()(const FilterNode::Not& n) const {
    if (n.child == nullptr) return s.all_docs;
    return complement(s.all_docs, evaluate_filter_on_segment(*n.child, s));
  }
  Roaring operator()(const FilterNode::NestedAnd& n) const {
    return nested_and_bitmap(n, s.maps, s.docs);
  }
  Roaring operator()(const FilterNode::Join&) const { return {}; }
};

}  // namespace

Roaring evaluate_filter_on_segment(const FilterNode& node, const SegmentFilterView& segment) {
  return std::visit(Evaluator{segment}, node.node);
}

Roaring evaluate_filter_on_segment(const FilterNode& node, const index::IndexSegment& segment) {
  return evaluate_filter_on_segment(node, SegmentFilterView::of(segment));
}

}  // namespace halvex::filter
