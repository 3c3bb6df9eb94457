// ColumnRange: range tests on stored scalar numeric values.
#include "filter/eval_column.hpp"

#include <limits>
#include <variant>
#include <vector>

#include "filter/leaf_ops.hpp"

namespace halvex::filter {
namespace {

// Turns a comparison node into bounds on int64 index keys and tests stored column values against
// them. numeric_range_of yields the bounds, ColumnRange::make accepts them only for an indexed
// field with a scalar numeric column, and contains or filter then converts each document's value
// with numeric_filter_key before comparing. The column is borrowed, so the store must outlive the
// ColumnRange. This function supplies the lower key from which the Lt and Le ranges start.
const FilterValue& smallest_key() {
  static const FilterValue v = FilterValue::integer(std::numeric_limits<std::int64_t>::min());
  return v;
}

}  // namespace

// Strict operators pass false and inclusive ones true to the bound builders, so Gt 5 and Ge 5
// differ only in that flag. Both ends of a Range are inclusive.
std::optional<NumericRangeSpec> numeric_range_of(const FilterNode& node) {
  using B = index::NumericBound;
  const B open = B::unbounded();
  if (const auto* n = std::get_if<FilterNode::Gt>(&node.node)) {
    return NumericRangeSpec{n->field, numeric_lower_bound(n->value, false), open};
  }
  if (const auto* n = std::get_if<FilterNode::Ge>(&node.node)) {
    return NumericRangeSpec{n->field, numeric_lower_bound(n->value, true), open};
  }
  if (const auto* n = std::get_if<FilterNode::Lt>(&node.node)) {
    return NumericRangeSpec{n->field, numeric_lower_bound(smallest_key(), true),
                            numeric_upper_bound(n->value, false)};
  }
  if (const auto* n = std::get_if<FilterNode::Le>(&node.node)) {
    return NumericRangeSpec{n->field, numeric_lower_bound(smallest_key(), true),
                            numeric_upper_bound(n->value, true)};
  }
  if (const auto* n = std::get_if<FilterNode::Range>(&node.node)) {
    return NumericRangeSpec{n->field, numeric_lower_bound(n->lower, true),
                            numeric_upper_bound(n->upper, true)};
  }
  return std::nullopt;
}

std::optional<ColumnRange> ColumnRange::make(const NumericRangeSpec& spec,
                                             const index::NumericFilterMap& numerics,
                                             const index::DocStore& docs) {
  const auto it = numerics.find(spec.field);
  if (it == numerics.end() || it->second.size() == 0) return std::nullopt;
  const index::DocColumn* col = docs.column(spec.field);
  if (col == nullptr) return std::nullopt;
  const auto kind = col->kind();
  // key_of and value_count handle just these three kinds, and key_of dereferences its last case
  // unchecked, so a new kind must be added in all three places.
  if (kind != index::DocColumn::Kind::Int32 && kind != index::DocColumn::Kind::Int64 &&
      kind != index::DocColumn::Kind::Float64) {
    return std::nullopt;
  }
  ColumnRange r;
  r.spec_ = spec;
  r.column_ = col;
  const auto [first, last] = it->second.key_range(spec.lower, spec.upper);
  // The difference of the two key positions counts distinct keys, not documents.
  r.key_count_ = last - first;
  return r;
}

// With an excluded lower key of 5 and an included upper key of 9, keys 6 to 9 pass. An unbounded
// side accepts any key.
bool ColumnRange::key_in_range(std::int64_t key) const {
  using K = index::NumericBound::Kind;
  switch (spec_.lower.kind) {
    case K::Included:
      if (key < spec_.lower.key) return false;
      break;
    case K::Excluded:
      if (key <= spec_.lower.key) return false;
      break;
    case K::Unbounded:
      break;
  }
  switch (spec_.upper.kind) {
    case K::Included:
      return key <= spec_.upper.key;
    case K::Excluded:
      return key < spec_.upper.key;
    case K::Unbounded:
      return true;
  }
  return true;
}

// Precondition: the document holds a value (presence checked by the caller).
std::int64_t ColumnRange::key_of(std::uint32_t doc) const {
  if (const auto* c = column_->as<index::DocColumn::Float64>()) {
    return index::numeric_filter_key(c->values[doc]);
  }
  if (const auto* c = column_->as<index::DocColumn::Int64>()) {
    return index::numeric_filter_key(c->values[doc]);
  }
  const auto* c = column_->as<index::DocColumn::Int32>();
  // Widening first keys an int32 value just like the same number in an int64 column.
  return index::numeric_filter_key(static_cast<std::int64_t>(c->values[doc]));
}

namespace {

// The per-document value count of a scalar column.
std::size_t value_count(const index::DocColumn& col) {
  if (const auto* c = col.as<index::DocColumn::Float64>()) return c->values.size();
  if (const auto* c = col.as<index::DocColumn::Int64>()) return c->values.size();
  if (const auto* c = col.as<index::DocColumn::Int32>()) return c->values.size();
  return 0;
}

}  // namespace

bool ColumnRange::contains(std::uint32_t doc) const {
  // The order matters: the size test guards the array read in key_of, and the presence test meets
  // its precondition.
  return doc < value_count(*column_) && column_->has_value(doc) && key_in_range(key_of(doc));
}

Roaring ColumnRange::filter(const Roaring& candidates) const {
  const Roaring* presence = column_->presence();
  if (presence == nullptr) return {};
  // Intersecting first limits the reads to candidates that hold a value, which key_of requires.
  const Roaring held = candidates & *presence;
  const std::size_t n = value_count(*column_);
  std::vector<std::uint32_t> kept;
  kept.reserve(held.cardinality());
  for (const std::uint32_t doc : held) {
    if (doc < n && key_in_range(key_of(doc))) kept.push_back(doc);
  }
  Roaring out;
  out.addMany(kept.size(), kept.data());
  return out;
}

}  // namespace halvex::filter
