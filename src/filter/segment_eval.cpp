// Recursive bitmap evaluation of a filter tree over one segment.
#include "filter/segment_eval.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "filter/eval_column.hpp"
#include "filter/eval_string_column.hpp"
#include "filter/eval_union.hpp"

namespace halvex::filter {
namespace {

// When to read a range from stored values instead of uniting its keys' bitmaps. Measured on
// 1M documents: a key's bitmap costs about 0.8 us (a few scattered containers), a candidate's
// value read about 30 ns, a full scan about 15 ns per document.
constexpr std::uint64_t kColumnCandidatesPerKey = 16;
constexpr std::uint64_t kColumnScanDocsPerKey = 50;

Roaring complement(const Roaring& universe, const Roaring& set) { return universe - set; }

// An equality or word-run leaf on a string field that has no exact-value index in the
// segment: decided from the stored column. Nullopt for every other leaf.
std::optional<StringColumnMatch> string_column_leaf(const FilterNode& node,
                                                    const SegmentFilterView& s) {
  if (const auto* n = std::get_if<FilterNode::Eq>(&node.node)) {
    return StringColumnMatch::equal_any(n->field, {&n->value, 1}, s.maps, s.docs);
  }
  if (const auto* n = std::get_if<FilterNode::InList>(&node.node)) {
    return StringColumnMatch::equal_any(n->field, n->values, s.maps, s.docs);
  }
  if (const auto* n = std::get_if<FilterNode::StrMatch>(&node.node)) {
    const std::string_view text = n->text;
    return StringColumnMatch::words_any(n->field, {&text, 1}, s.maps, s.docs);
  }
  if (const auto* n = std::get_if<FilterNode::Or>(&node.node)) {
    if (const auto list = word_run_list_of(*n)) {
      return StringColumnMatch::words_any(list->field, list->texts, s.maps, s.docs);
    }
  }
  return std::nullopt;
}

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
    if (const auto col = string_column_leaf(node, s)) return col->filter(s.all_docs);
    return equal_value_bitmap(n.field, n.value, s.maps);
  }
  Roaring operator()(const FilterNode::NotEq& n) const {
    if (const auto col = StringColumnMatch::equal_any(n.field, {&n.value, 1}, s.maps, s.docs)) {
      return complement(s.all_docs, col->filter(s.all_docs));
    }
    const Roaring* b = find_value_bitmap(n.field, n.value, s.maps);
    return b ? complement(s.all_docs, *b) : Roaring(s.all_docs);
  }
  Roaring operator()(const FilterNode::InList& n) const {
    if (const auto col = string_column_leaf(node, s)) return col->filter(s.all_docs);
    std::vector<const Roaring*> parts;
    parts.reserve(n.values.size());
    for (const FilterValue& v : n.values) {
      if (const Roaring* b = find_value_bitmap(n.field, v, s.maps)) parts.push_back(b);
    }
    return union_of(parts);
  }
  Roaring operator()(const FilterNode::AllOf& n) const {
    if (n.values.empty()) return {};
    // A scalar string holds all the values only when they are one value.
    if (const auto col =
            StringColumnMatch::equal_any(n.field, {n.values.data(), 1}, s.maps, s.docs)) {
      const bool one = std::all_of(n.values.begin(), n.values.end(),
                                   [&](const FilterValue& v) { return v == n.values.front(); });
      return one ? col->filter(s.all_docs) : Roaring();
    }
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
    if (const auto col = string_column_leaf(node, s)) return col->filter(s.all_docs);
    return string_match_bitmap(n.field, n.text, s.maps.strings);
  }
  Roaring operator()(const FilterNode::GeoRadius& n) const { return geo_radius_bitmap(n, s.geo); }
  Roaring operator()(const FilterNode::GeoBox& n) const { return geo_box_bitmap(n, s.geo); }
  // Intersects the children; string leaves read from stored columns and numeric ranges come
  // last so that, once the other children have narrowed the set, they read the stored values
  // of the candidates left (a range only when that reads less than its key bitmaps would).
  Roaring operator()(const FilterNode::And& n) const {
    if (n.children.empty()) return {};
    std::vector<const FilterNode*> ranges;
    std::vector<StringColumnMatch> columns;
    Roaring out;
    bool started = false;
    for (const FilterNode& c : n.children) {
      if (numeric_range_of(c)) {
        ranges.push_back(&c);
        continue;
      }
      if (auto col = string_column_leaf(c, s)) {
        columns.push_back(std::move(*col));
        continue;
      }
      intersect(out, started, evaluate_filter_on_segment(c, s));
      if (out.isEmpty()) return out;
    }
    for (const StringColumnMatch& col : columns) {
      intersect(out, started, col.filter(started ? out : s.all_docs));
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
    // A value list of word runs tests each distinct value once against the whole list.
    if (const auto list = word_run_list_of(n)) {
      if (const auto col = string_column_leaf(node, s)) return col->filter(s.all_docs);
      return string_match_any_bitmap(list->field, list->texts, s.maps.strings);
    }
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
    return nested_and_bitmap(n, s.maps, s.docs, s.all_docs);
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
