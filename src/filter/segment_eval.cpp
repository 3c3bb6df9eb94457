// Recursive bitmap evaluation of a filter tree over one segment.
#include "filter/segment_eval.hpp"

#include <tbb/parallel_for.h>

#include <limits>
#include <vector>

#include "filter/eval_column.hpp"
#include "filter/eval_union.hpp"

namespace halvex::filter {
namespace {

// When to read a range from stored values instead of uniting its keys' bitmaps. Measured on
// 1M documents: a key's bitmap costs about 0.8 us (a few scattered containers), a candidate's
// value read about 30 ns, a full scan about 15 ns per document.
constexpr std::uint64_t kColumnCandidatesPerKey = 16;
constexpr std::uint64_t kColumnScanDocsPerKey = 50;

Roaring complement(const Roaring& universe, const Roaring& set) { return universe - set; }

struct Evaluator {
  const SegmentFilterView& s;
  const FilterNode& node;

  // A comparison or range: the union of its keys' bitmaps, or a scan of the stored values
  // when the range spans so many keys that reading every value is cheaper.
  Roaring range_leaf() const {
    const NumericRangeSpec spec = *numeric_range_of(node);
    const auto col = ColumnRange::make(spec, s.maps.numerics, s.docs);
    if (col && s.all_docs.cardinality() <= kColumnScanDocsPerKey * col->key_count()) {
      return col->filter(s.all_docs);
    }
    const auto it = s.maps.numerics.find(spec.field);
    if (it == s.maps.numerics.end()) return {};
    const auto [first, last] = it->second.key_range(spec.lower, spec.upper);
    std::vector<const Roaring*> parts;
    parts.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) parts.push_back(&it->second.bitmaps[i]);
    return union_of(parts);
  }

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
  Roaring operator()(const FilterNode::Gt&) const { return range_leaf(); }
  Roaring operator()(const FilterNode::Ge&) const { return range_leaf(); }
  Roaring operator()(const FilterNode::Lt&) const { return range_leaf(); }
  Roaring operator()(const FilterNode::Le&) const { return range_leaf(); }
  Roaring operator()(const FilterNode::Range&) const { return range_leaf(); }
  Roaring operator()(const FilterNode::StrMatch& n) const {
    return string_match_bitmap(n.field, n.text, s.maps.strings);
  }
  Roaring operator()(const FilterNode::GeoRadius& n) const { return geo_radius_bitmap(n, s.geo); }
  Roaring operator()(const FilterNode::GeoBox& n) const { return geo_box_bitmap(n, s.geo); }
  // Intersects the children; numeric ranges come last so that, once the other children have
  // narrowed the set, a range can be decided from the stored values of the candidates left
  // whenever that reads less than the range's key bitmaps would.
  Roaring operator()(const FilterNode::And& n) const {
    if (n.children.empty()) return {};
    std::vector<const FilterNode*> ranges;
    Roaring out;
    bool started = false;
    for (const FilterNode& c : n.children) {
      if (numeric_range_of(c)) {
        ranges.push_back(&c);
        continue;
      }
      intersect(out, started, evaluate_filter_on_segment(c, s));
      if (out.isEmpty()) return out;
    }
    for (const FilterNode* c : ranges) {
      if (started) {
        const auto col = ColumnRange::make(*numeric_range_of(*c), s.maps.numerics, s.docs);
        if (col && out.cardinality() <= kColumnCandidatesPerKey * col->key_count()) {
          out = col->filter(out);
          if (out.isEmpty()) return out;
          continue;
        }
      }
      intersect(out, started, evaluate_filter_on_segment(*c, s));
      if (out.isEmpty()) return out;
    }
    return out;
  }
  static void intersect(Roaring& out, bool& started, Roaring next) {
    if (started) {
      out &= next;
    } else {
      out = std::move(next);
      started = true;
    }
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
  Roaring operator()(const FilterNode::Join& n) const {
    return s.join != nullptr && *s.join ? (*s.join)(n) : Roaring{};
  }
};

}  // namespace

Roaring evaluate_filter_on_segment(const FilterNode& node, const SegmentFilterView& segment) {
  return std::visit(Evaluator{segment, node}, node.node);
}

Roaring evaluate_filter_on_segment(const FilterNode& node, const index::IndexSegment& segment) {
  return evaluate_filter_on_segment(node, SegmentFilterView::of(segment));
}

}  // namespace halvex::filter
