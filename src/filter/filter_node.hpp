// FilterNode: a parsed filter expression, a tree that owns its children.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "filter/filter_value.hpp"

namespace halvex::filter {

// The node kinds; the numbers are the kinds' fixed order (and the variant index).
enum class FilterKind : std::uint8_t {
  Eq = 0,
  NotEq = 1,
  InList = 2,
  AllOf = 3,
  Gt = 4,
  Ge = 5,
  Lt = 6,
  Le = 7,
  Range = 8,
  StrMatch = 9,
  GeoRadius = 10,
  GeoBox = 11,
  And = 12,
  Or = 13,
  Not = 14,
  NestedAnd = 15,
  Join = 16,
};

struct FilterNode;

// The node payloads; use them through their FilterNode:: names.
namespace filter_nodes {

// A leaf comparing one field with one literal.
struct FieldValueLeaf {
  std::uint16_t field = 0;
  FilterValue value;
};
struct FieldListLeaf {
  std::uint16_t field = 0;
  std::vector<FilterValue> values;  // at least one from the parser
};

struct Eq : FieldValueLeaf {};
struct NotEq : FieldValueLeaf {};
struct InList : FieldListLeaf {};
struct AllOf : FieldListLeaf {};
struct Gt : FieldValueLeaf {};
struct Ge : FieldValueLeaf {};
struct Lt : FieldValueLeaf {};
struct Le : FieldValueLeaf {};
// Both bounds inclusive.
struct Range {
  std::uint16_t field = 0;
  FilterValue lower;
  FilterValue upper;
};
// A run of words to find in the field's text (see PhraseMatcher).
struct StrMatch {
  std::uint16_t field = 0;
  std::string text;
};
// Centre in degrees, radius in kilometres (miles are converted by the parser).
struct GeoRadius {
  std::uint16_t field = 0;
  double lat = 0;
  double lng = 0;
  double radius_km = 0;
};
// The parser stores the corners ordered: min <= max on both axes.
struct GeoBox {
  std::uint16_t field = 0;
  double min_lat = 0;
  double min_lng = 0;
  double max_lat = 0;
  double max_lng = 0;
};
struct And {
  std::vector<FilterNode> children;
};
struct Or {
  std::vector<FilterNode> children;
};
struct Not {
  std::unique_ptr<FilterNode> child;
};
// All conditions hold at one position of the parent's array of objects.
struct NestedCondition {
  std::uint16_t field = 0;
  FilterValue value;
};
struct NestedAnd {
  std::vector<NestedCondition> conditions;
};
// Unparsed: the inner text is parsed against the joined collection's schema.
struct Join {
  std::string collection;
  std::string filter;
  // From a filter the request did not send: an error of the inner filter quotes none of it.
  bool other_source = false;
};

}  // namespace filter_nodes

struct FilterNode {
  using FieldValueLeaf = filter_nodes::FieldValueLeaf;
  using FieldListLeaf = filter_nodes::FieldListLeaf;
  using Eq = filter_nodes::Eq;
  using NotEq = filter_nodes::NotEq;
  using InList = filter_nodes::InList;
  using AllOf = filter_nodes::AllOf;
  using Gt = filter_nodes::Gt;
  using Ge = filter_nodes::Ge;
  using Lt = filter_nodes::Lt;
  using Le = filter_nodes::Le;
  using Range = filter_nodes::Range;
  using StrMatch = filter_nodes::StrMatch;
  using GeoRadius = filter_nodes::GeoRadius;
  using GeoBox = filter_nodes::GeoBox;
  using And = filter_nodes::And;
  using Or = filter_nodes::Or;
  using Not = filter_nodes::Not;
  using NestedCondition = filter_nodes::NestedCondition;
  using NestedAnd = filter_nodes::NestedAnd;
  using Join = filter_nodes::Join;

  using Variant = std::variant<Eq, NotEq, InList, AllOf, Gt, Ge, Lt, Le, Range, StrMatch, GeoRadius,
                               GeoBox, And, Or, Not, NestedAnd, Join>;
  Variant node;

  FilterKind kind() const { return static_cast<FilterKind>(node.index()); }
};

static_assert(std::variant_size_v<FilterNode::Variant> == 17);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(FilterKind::Range),
                                                        FilterNode::Variant>,
                             FilterNode::Range>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(FilterKind::Join),
                                                        FilterNode::Variant>,
                             FilterNode::Join>);

// Wraps a child in FilterNode::Not.
FilterNode make_not(FilterNode child);

// Joins separately parsed filters with AND (a single part is returned as is, none gives
// no filter). Filters from different sources are combined this way, never as texts.
std::optional<FilterNode> and_all(std::vector<FilterNode> parts);

// A stable one-line description for tests and logs, e.g.
// Or[Eq(#2, 1), And[Gt(#4, 5.0), StrMatch(#0, "new york")]].
// Str values are double-quoted, Float values always show a fraction or inf/NaN.
std::string describe(const FilterNode& node);
std::string describe(const FilterValue& value);

std::string_view filter_kind_name(FilterKind kind);

}  // namespace halvex::filter
