// Deferral estimate and per-document checks of a filter over one segment.
#include "filter/deferred_filter.hpp"

#include <algorithm>
#include <variant>

#include "filter/eval_column.hpp"
#include "filter/eval_string_column.hpp"
#include "filter/leaf_ops.hpp"

namespace halvex::filter {
namespace {

// Compares against the room left above b, so the test itself cannot overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool has_numeric_keys(const FilterMaps& maps, std::uint16_t field) {
  const auto it = maps.numerics.find(field);
  return it != maps.numerics.end() && it->second.size() > 0;
}

// Visitor over the node variant. Leaves with their own overload give a count and complete = true;
// other alternatives fall to the template at the end. d is the segment's document count and caps
// each result.
struct Estimator {
  const FilterMaps& maps;
  std::uint64_t d;

  // The result is marked complete, not necessarily precise: the fixed fractions for comparisons,
  // ranges and geo leaves go through here too.
  FilterEstimate exact(std::uint64_t n) const { return {std::min(n, d), true}; }
  FilterEstimate comparison(std::uint16_t field) const {
    return exact(has_numeric_keys(maps, field) ? d / 2 : 0);
  }

  FilterEstimate operator()(const FilterNode::Eq& n) const {
    return exact(value_match_count(n.field, n.value, maps));
  }
  FilterEstimate operator()(const FilterNode::NotEq& n) const {
    const std::uint64_t c = value_match_count(n.field, n.value, maps);
    // Guards the unsigned subtraction: a count at or above d gives 0 instead of wrapping.
    return exact(c >= d ? 0 : d - c);
  }
  FilterEstimate operator()(const FilterNode::InList& n) const {
    std::uint64_t sum = 0;
    // Adds the counts as if the values shared no documents. A document holding two listed values,
    // or a value listed twice, is counted twice, so the sum may exceed d until exact() caps it.
    for (const auto& v : n.values) sum = saturating_add(sum, value_match_count(n.field, v, maps));
    return exact(sum);
  }
  FilterEstimate operator()(const FilterNode::AllOf& n) const {
    // Without this return, least would stay at UINT64_MAX and be capped to d, reporting every
    // document for a list that prepare() turns into Never.
    if (n.values.empty()) return exact(0);
    std::uint64_t least = UINT64_MAX;
    for (const auto& v : n.values) least = std::min(least, value_match_count(n.field, v, maps));
    // The intersection cannot be larger than its rarest value: counts of 900, 40 and 300 give 40.
    return exact(least);
  }
  FilterEstimate operator()(const FilterNode::Gt& n) const { return comparison(n.field); }
  FilterEstimate operator()(const FilterNode::Ge& n) const { return comparison(n.field); }
  FilterEstimate operator()(const FilterNode::Lt& n) const { return comparison(n.field); }
  FilterEstimate operator()(const FilterNode::Le& n) const { return comparison(n.field); }
  FilterEstimate operator()(const FilterNode::Range& n) const {
    return exact(has_numeric_keys(maps, n.field) ? d / 4 : 0);
  }
  FilterEstimate operator()(const FilterNode::GeoRadius&) const { return exact(d / 4); }
  FilterEstimate operator()(const FilterNode::GeoBox&) const { return exact(d / 4); }
  FilterEstimate operator()(const FilterNode::And& n) const {
    FilterEstimate out{d, true};
    for (const FilterNode& c : n.children) {
      const FilterEstimate e = std::visit(*this, c.node);
      // Takes the smallest child as the bound and does not multiply selectivities. With d = 1000,
      // a Gt (500) and an Eq matching 80 give 80.
      out.count = std::min(out.count, e.count);
      out.complete = out.complete && e.complete;
    }
    return out;
  }
  template <class Other>
  FilterEstimate operator()(const Other&) const {
    // Reached by Or and Not, among others. One such node anywhere below an And clears complete for
    // the whole tree, which makes should_defer_filter answer false.
    return {d, false};
  }
};

}  // namespace

FilterEstimate estimate_filter_matches(const FilterNode& node, const FilterMaps& maps,
                                       std::uint64_t doc_count) {
  return std::visit(Estimator{maps, doc_count}, node.node);
}

bool filter_has_join(const FilterNode& node) {
  if (std::holds_alternative<FilterNode::Join>(node.node)) return true;
  if (const auto* n = std::get_if<FilterNode::Not>(&node.node)) {
    return n->child != nullptr && filter_has_join(*n->child);
  }
  // A node holds one alternative, so at most one of the two lookups succeeds; children stays null
  // for a leaf, which ends the recursion.
  const std::vector<FilterNode>* children = nullptr;
  if (const auto* a = std::get_if<FilterNode::And>(&node.node)) children = &a->children;
  if (const auto* o = std::get_if<FilterNode::Or>(&node.node)) children = &o->children;
  return children != nullptr && std::any_of(children->begin(), children->end(),
                                            [](const FilterNode& c) { return filter_has_join(c); });
}

bool filter_is_equality_only(const FilterNode& node) {
  switch (node.kind()) {
    case FilterKind::Eq:
    case FilterKind::NotEq:
    case FilterKind::InList:
    case FilterKind::AllOf:
      return true;
    case FilterKind::Not: {
      const auto& child = std::get<FilterNode::Not>(node.node).child;
      return child != nullptr && filter_is_equality_only(*child);
    }
    case FilterKind::And: {
      const auto& c = std::get<FilterNode::And>(node.node).children;
      // all_of is true for an empty child list, so an And or Or without children counts as
      // equality only.
      return std::all_of(c.begin(), c.end(),
                         [](const auto& n) { return filter_is_equality_only(n); });
    }
    case FilterKind::Or: {
      const auto& c = std::get<FilterNode::Or>(node.node).children;
      return std::all_of(c.begin(), c.end(),
                         [](const auto& n) { return filter_is_equality_only(n); });
    }
    default:
      return false;
  }
}

bool should_defer_filter(const FilterNode& node, const SegmentFilterView& segment,
                         bool text_query) {
  if (!text_query) return false;
  // The cheap tests come first: the tree is not walked for a query without text or for a small
  // segment.
  const std::uint64_t d = segment.doc_count;
  if (d < kDeferMinDocuments) return false;
  const FilterEstimate e = estimate_filter_matches(node, segment.maps, d);
  // Both thresholds must be met. A lone Gt on a field with numeric keys is estimated at d / 2, so
  // it is deferred from 20002 documents on (10001) but not at 20001 (10000). The equality test is
  // separate because such trees can have a complete, large estimate.
  return e.complete && e.count >= kDeferMinEstimate && !filter_has_join(node) &&
         !filter_is_equality_only(node);
}

// One node of a prepared filter.
struct DeferredFilter::Step {
  enum class Kind : std::uint8_t {
    Never,
    Always,
    In,
    NotIn,
    InAny,
    InAll,
    InSet,
    InColumn,
    And,
    Or,
    Not
  };
  Kind kind = Kind::Never;
  // Borrowed from the segment's maps and not owned, so the bitmaps must stay in place as long as
  // the step. The set below is owned.
  std::vector<const Roaring*> refs;   // In, NotIn: one; InAny, InAll: one per value
  Roaring set;                        // InSet
  std::optional<ColumnRange> column;  // InColumn
  std::vector<Step> children;         // And, Or, Not

  // Evaluates the prepared tree for one document and changes nothing. any_of and all_of stop at
  // the first deciding member, so the order of children affects cost but not the result.
  bool matches(std::uint32_t doc) const {
    switch (kind) {
      case Kind::Never:
        return false;
      case Kind::Always:
        return true;
      case Kind::In:
        // Relies on prepare() having stored exactly one non-null bitmap for In and NotIn.
        return refs[0]->contains(doc);
      case Kind::NotIn:
        return !refs[0]->contains(doc);
      case Kind::InAny:
        return std::any_of(refs.begin(), refs.end(), [doc](auto* r) { return r->contains(doc); });
      case Kind::InAll:
        return std::all_of(refs.begin(), refs.end(), [doc](auto* r) { return r->contains(doc); });
      case Kind::InSet:
        return set.contains(doc);
      case Kind::InColumn:
        return column->contains(doc);
      case Kind::And:
        return std::all_of(children.begin(), children.end(),
                           [doc](const Step& c) { return c.matches(doc); });
      case Kind::Or:
        return std::any_of(children.begin(), children.end(),
                           [doc](const Step& c) { return c.matches(doc); });
      case Kind::Not:
        return !children[0].matches(doc);
    }
    return false;
  }
};

namespace {

using Step = DeferredFilter::Step;
using StepKind = Step::Kind;

Step make_step(StepKind kind) {
  Step s;
  s.kind = kind;
  return s;
}

// Declared ahead because prepare() and prepare_children() call each other.
Step prepare(const FilterNode& node, const SegmentFilterView& seg);

Step prepare_children(StepKind kind, const std::vector<FilterNode>& children,
                      const SegmentFilterView& seg) {
  // No children: the bitmap evaluation gives the empty set for both.
  if (children.empty()) return make_step(StepKind::Never);
  Step s = make_step(kind);
  s.children.reserve(children.size());
  for (const FilterNode& c : children) s.children.push_back(prepare(c, seg));
  return s;
}

// A string equality on a field without an exact-value index (read from its stored column),
// or a value list of word runs: membership in the leaf's set, evaluated once.
bool evaluated_whole(const FilterNode& node, const SegmentFilterView& seg) {
  // An Or that word_run_list_of recognises is handled as one leaf, so its children are not
  // prepared one by one.
  if (const auto* n = std::get_if<FilterNode::Or>(&node.node)) {
    return word_run_list_of(*n).has_value();
  }
  const std::uint16_t* field = nullptr;
  if (const auto* n = std::get_if<FilterNode::Eq>(&node.node)) field = &n->field;
  if (const auto* n = std::get_if<FilterNode::NotEq>(&node.node)) field = &n->field;
  if (const auto* n = std::get_if<FilterNode::InList>(&node.node)) field = &n->field;
  if (const auto* n = std::get_if<FilterNode::AllOf>(&node.node)) field = &n->field;
  return field != nullptr && StringColumnMatch::applies(*field, seg.maps, seg.docs);
}

Step prepare(const FilterNode& node, const SegmentFilterView& seg) {
  // Has to precede the switch. For a string field without an exact-value index, the Eq case would
  // look for a bitmap, find none and wrongly settle on Never.
  if (evaluated_whole(node, seg)) {
    Step s = make_step(StepKind::InSet);
    s.set = evaluate_filter_on_segment(node, seg);
    return s;
  }
  switch (node.kind()) {
    case FilterKind::Eq:
    case FilterKind::NotEq: {
      const auto& leaf =
          node.kind() == FilterKind::Eq
              ? static_cast<const FilterNode::FieldValueLeaf&>(std::get<FilterNode::Eq>(node.node))
              : std::get<FilterNode::NotEq>(node.node);
      const Roaring* b = find_value_bitmap(leaf.field, leaf.value, seg.maps);
      const bool eq = node.kind() == FilterKind::Eq;
      // A value missing from the index has no documents: equality can then never hold, and
      // inequality holds for every document, including those without the field.
      if (b == nullptr) return make_step(eq ? StepKind::Never : StepKind::Always);
      Step s = make_step(eq ? StepKind::In : StepKind::NotIn);
      s.refs.push_back(b);
      return s;
    }
    case FilterKind::InList:
    case FilterKind::AllOf: {
      const bool any = node.kind() == FilterKind::InList;
      const auto& leaf = any ? static_cast<const FilterNode::FieldListLeaf&>(
                                   std::get<FilterNode::InList>(node.node))
                             : std::get<FilterNode::AllOf>(node.node);
      Step s = make_step(any ? StepKind::InAny : StepKind::InAll);
      for (const FilterValue& v : leaf.values) {
        const Roaring* b = find_value_bitmap(leaf.field, v, seg.maps);
        if (b != nullptr) {
          // For InList, values without a bitmap are just left out, since they can add no document.
          // For AllOf a single missing one decides the whole leaf, hence the early Never.
          s.refs.push_back(b);
        } else if (!any) {
          return make_step(StepKind::Never);
        }
      }
      // Needed for an empty AllOf in particular: all_of over no bitmaps would be true for every
      // document. An InList with no known value ends here as well.
      if (s.refs.empty()) return make_step(StepKind::Never);
      return s;
    }
    case FilterKind::And:
      return prepare_children(StepKind::And, std::get<FilterNode::And>(node.node).children, seg);
    case FilterKind::Or:
      return prepare_children(StepKind::Or, std::get<FilterNode::Or>(node.node).children, seg);
    case FilterKind::Not: {
      const auto& child = std::get<FilterNode::Not>(node.node).child;
      // A Not without a child excludes nothing, so it accepts every document.
      if (child == nullptr) return make_step(StepKind::Always);
      Step s = make_step(StepKind::Not);
      s.children.push_back(prepare(*child, seg));
      return s;
    }
    case FilterKind::Join:
      // A Join is not resolved here and matches no document. should_defer_filter refuses trees
      // that hold one, so this is reached only when a filter is built without that decision.
      return make_step(StepKind::Never);
    default: {
      // A numeric range on a stored scalar column reads each document's value.
      if (const auto spec = numeric_range_of(node)) {
        // make can decline, in which case control falls through to the evaluated set below. The
        // column form avoids building a set for the whole segment and reads only the documents
        // that are tested.
        if (auto col = ColumnRange::make(*spec, seg.maps.numerics, seg.docs)) {
          Step s = make_step(StepKind::InColumn);
          s.column = std::move(col);
          return s;
        }
      }
      // Other ranges, geo, word runs and nested AND: membership in the leaf's set.
      Step s = make_step(StepKind::InSet);
      s.set = evaluate_filter_on_segment(node, seg);
      return s;
    }
  }
}

}  // namespace

// All preparation happens here, including the evaluation of leaves into sets, so that matches()
// only looks things up.
DeferredFilter::DeferredFilter(const FilterNode& node, const SegmentFilterView& segment)
    : root_(std::make_unique<Step>(prepare(node, segment))) {}
// The move operations and destructor are defaulted in this file because Step is incomplete in the
// header and unique_ptr needs the full type to delete it. A moved-from filter has a null root_, so
// matches() and filter() must not be called on it until it is assigned again.
DeferredFilter::DeferredFilter(DeferredFilter&&) noexcept = default;
DeferredFilter& DeferredFilter::operator=(DeferredFilter&&) noexcept = default;
DeferredFilter::~DeferredFilter() = default;

bool DeferredFilter::matches(std::uint32_t doc) const { return root_->matches(doc); }

Roaring DeferredFilter::filter(const Roaring& candidates) const {
  Roaring out;
  // The cost follows the number of candidates, not the size of the segment; this is the gain when
  // text matching has already left few documents.
  for (const std::uint32_t doc : candidates) {
    if (root_->matches(doc)) out.add(doc);
  }
  return out;
}

bool filter_matches_segment_document(const FilterNode& node, std::uint32_t doc,
                                     const SegmentFilterView& segment) {
  return DeferredFilter(node, segment).matches(doc);
}

}  // namespace halvex::filter
