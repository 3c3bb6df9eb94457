// document_matches_filter: the filter tree decided on one document's typed values.
#include "filter/document_match.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include "filter/eval_geo.hpp"
#include "filter/phrase_match.hpp"

namespace halvex::filter {
namespace {

using schema::FieldValue;
using schema::LatLng;
using schema::OptInt32List;
using schema::OptInt64List;
using schema::OptStringList;

constexpr double kFloatTolerance = 1e-9;

// Equal infinities count as equal; NaN never equals anything.
bool close_enough(double a, double b) { return a == b || std::abs(a - b) < kFloatTolerance; }

template <class List>
bool any_int_element_equals(const List& list, std::int64_t want) {
  return std::any_of(list.begin(), list.end(), [want](const auto& e) {
    return e.has_value() && static_cast<std::int64_t>(*e) == want;
  });
}

bool value_equals(const FieldValue& v, const FilterValue& lit) {
  const auto* i = std::get_if<FilterValue::Int>(&lit.value);
  const auto* f = std::get_if<FilterValue::Float>(&lit.value);
  const auto* s = std::get_if<FilterValue::Str>(&lit.value);
  const auto* b = std::get_if<FilterValue::Bool>(&lit.value);
  switch (v.kind()) {
    case FieldValue::Kind::Bool:
      return b && *b == std::get<bool>(v.v);
    case FieldValue::Kind::Int32:
      return i && *i == std::get<std::int32_t>(v.v);
    case FieldValue::Kind::Int64:
      return i && *i == std::get<std::int64_t>(v.v);
    case FieldValue::Kind::Float: {
      const double d = std::get<double>(v.v);
      if (i) return close_enough(d, static_cast<double>(*i));
      return f && close_enough(d, *f);
    }
    case FieldValue::Kind::String:
      return s && *s == std::get<std::string>(v.v);
    case FieldValue::Kind::StringArray: {
      if (!s) return false;
      const auto& list = std::get<OptStringList>(v.v);
      return std::any_of(list.begin(), list.end(),
                         [s](const auto& e) { return e.has_value() && *e == *s; });
    }
    case FieldValue::Kind::Int32Array:
      return i && any_int_element_equals(std::get<OptInt32List>(v.v), *i);
    case FieldValue::Kind::Int64Array:
      return i && any_int_element_equals(std::get<OptInt64List>(v.v), *i);
    default:
      return false;
  }
}

enum class Cmp { Gt, Ge, Lt, Le };

template <class T>
bool compare(const T& value, const T& bound, Cmp op) {
  switch (op) {
    case Cmp::Gt:
      return value > bound;
    case Cmp::Ge:
      return value >= bound;
    case Cmp::Lt:
      return value < bound;
    case Cmp::Le:
      return value <= bound;
  }
  return false;
}

// The comparison rule of bounds: integers with Int bounds, floats with Int or Float bounds,
// strings with Str bounds by bytes. Anything else (arrays included) is false.
bool value_compares(const FieldValue* v, const FilterValue& bound, Cmp op) {
  if (v == nullptr) return false;
  const auto* i = std::get_if<FilterValue::Int>(&bound.value);
  switch (v->kind()) {
    case FieldValue::Kind::Int32:
      return i && compare<std::int64_t>(std::get<std::int32_t>(v->v), *i, op);
    case FieldValue::Kind::Int64:
      return i && compare<std::int64_t>(std::get<std::int64_t>(v->v), *i, op);
    case FieldValue::Kind::Float: {
      const double d = std::get<double>(v->v);
      if (i) return compare(d, static_cast<double>(*i), op);
      const auto* f = std::get_if<FilterValue::Float>(&bound.value);
      return f && compare(d, *f, op);
    }
    case FieldValue::Kind::String: {
      const auto* s = std::get_if<FilterValue::Str>(&bound.value);
      return s && compare<std::string_view>(std::get<std::string>(v->v), *s, op);
    }
    default:
      return false;
  }
}

bool str_match(const FieldValue* v, std::string_view text) {
  if (v == nullptr) return false;
  const PhraseMatcher matcher(text);
  if (matcher.empty()) return false;
  if (const auto* s = std::get_if<std::string>(&v->v)) return matcher.matches(*s);
  if (const auto* list = std::get_if<OptStringList>(&v->v)) {
    return std::any_of(list->begin(), list->end(),
                       [&](const auto& e) { return e.has_value() && matcher.matches(*e); });
  }
  return false;
}

const LatLng* single_point(const FieldValue* v) {
  return v == nullptr ? nullptr : std::get_if<LatLng>(&v->v);
}

// Element `p` of an array value equals the literal (nested AND rule): integers with an equal
// Int or a Float within 1e-9, floats (finite only) with a Float within 1e-9, bools with Bool,
// strings with Str. Missing elements, geopoints and scalars never equal.
bool element_equals(const FieldValue& v, std::size_t p, const FilterValue& lit) {
  const auto* i = std::get_if<FilterValue::Int>(&lit.value);
  const auto* f = std::get_if<FilterValue::Float>(&lit.value);
  auto int_equals = [&](std::int64_t e) {
    return (i && *i == e) || (f && close_enough(static_cast<double>(e), *f));
  };
  switch (v.kind()) {
    case FieldValue::Kind::StringArray: {
      const auto& l = std::get<OptStringList>(v.v);
      const auto* s = std::get_if<FilterValue::Str>(&lit.value);
      return p < l.size() && l[p] && s && *l[p] == *s;
    }
    case FieldValue::Kind::Int32Array: {
      const auto& l = std::get<OptInt32List>(v.v);
      return p < l.size() && l[p] && int_equals(*l[p]);
    }
    case FieldValue::Kind::Int64Array: {
      const auto& l = std::get<OptInt64List>(v.v);
      return p < l.size() && l[p] && int_equals(*l[p]);
    }
    case FieldValue::Kind::FloatArray: {
      const auto& l = std::get<std::vector<float>>(v.v);
      if (p >= l.size() || !std::isfinite(l[p])) return false;
      return f && close_enough(static_cast<double>(l[p]), *f);
    }
    case FieldValue::Kind::BoolArray: {
      const auto& l = std::get<std::vector<std::uint8_t>>(v.v);
      const auto* b = std::get_if<FilterValue::Bool>(&lit.value);
      return p < l.size() && l[p] != schema::kBoolMissing && b && *b == (l[p] != 0);
    }
    default:
      return false;
  }
}

bool nested_and_matches(const FilterNode::NestedAnd& n, const schema::TypedDocument& doc) {
  if (n.conditions.empty()) return true;
  std::size_t len = 0;
  for (const auto& c : n.conditions) {
    const FieldValue* v = doc.value_of(c.field);
    if (v == nullptr) continue;
    if (const std::optional<std::size_t> size = v->list_size()) len = std::max(len, *size);
  }
  for (std::size_t p = 0; p < len; ++p) {
    const bool all = std::all_of(n.conditions.begin(), n.conditions.end(), [&](const auto& c) {
      const FieldValue* v = doc.value_of(c.field);
      return v != nullptr && element_equals(*v, p, c.value);
    });
    if (all) return true;
  }
  return false;
}

struct Matcher {
  const schema::TypedDocument& doc;
  const JoinDocumentMatcher* join = nullptr;

  bool operator()(const FilterNode::Eq& n) const {
    return field_value_equals(doc, n.field, n.value);
  }
  bool operator()(const FilterNode::NotEq& n) const {
    return !field_value_equals(doc, n.field, n.value);
  }
  bool operator()(const FilterNode::InList& n) const {
    return std::any_of(n.values.begin(), n.values.end(),
                       [&](const FilterValue& v) { return field_value_equals(doc, n.field, v); });
  }
  bool operator()(const FilterNode::AllOf& n) const {
    return std::all_of(n.values.begin(), n.values.end(),
                       [&](const FilterValue& v) { return field_value_equals(doc, n.field, v); });
  }
  bool operator()(const FilterNode::Gt& n) const {
    return value_compares(doc.value_of(n.field), n.value, Cmp::Gt);
  }
  bool operator()(const FilterNode::Ge& n) const {
    return value_compares(doc.value_of(n.field), n.value, Cmp::Ge);
  }
  bool operator()(const FilterNode::Lt& n) const {
    return value_compares(doc.value_of(n.field), n.value, Cmp::Lt);
  }
  bool operator()(const FilterNode::Le& n) const {
    return value_compares(doc.value_of(n.field), n.value, Cmp::Le);
  }
  bool operator()(const FilterNode::Range& n) const {
    const FieldValue* v = doc.value_of(n.field);
    return value_compares(v, n.lower, Cmp::Ge) && value_compares(v, n.upper, Cmp::Le);
  }
  bool operator()(const FilterNode::StrMatch& n) const {
    return str_match(doc.value_of(n.field), n.text);
  }
  bool operator()(const FilterNode::GeoRadius& n) const {
    const LatLng* p = single_point(doc.value_of(n.field));
    return p != nullptr && haversine_km(n.lat, n.lng, p->lat, p->lng) <= n.radius_km;
  }
  bool operator()(const FilterNode::GeoBox& n) const {
    const LatLng* p = single_point(doc.value_of(n.field));
    if (p == nullptr) return false;
    const auto [lat_lo, lat_hi] = std::minmax(n.min_lat, n.max_lat);
    const auto [lng_lo, lng_hi] = std::minmax(n.min_lng, n.max_lng);
    return lat_lo <= p->lat && p->lat <= lat_hi && lng_lo <= p->lng && p->lng <= lng_hi;
  }
  bool operator()(const FilterNode::And& n) const {
    return std::all_of(n.children.begin(), n.children.end(),
                       [&](const FilterNode& c) { return document_matches_filter(c, doc, join); });
  }
  bool operator()(const FilterNode::Or& n) const {
    return std::any_of(n.children.begin(), n.children.end(),
                       [&](const FilterNode& c) { return document_matches_filter(c, doc, join); });
  }
  bool operator()(const FilterNode::Not& n) const {
    return n.child == nullptr || !document_matches_filter(*n.child, doc, join);
  }
  bool operator()(const FilterNode::NestedAnd& n) const { return nested_and_matches(n, doc); }
  bool operator()(const FilterNode::Join& n) const {
    return join != nullptr && *join && (*join)(n, doc);
  }
};

}  // namespace

bool document_matches_filter(const FilterNode& node, const schema::TypedDocument& doc) {
  return std::visit(Matcher{doc}, node.node);
}

bool document_matches_filter(const FilterNode& node, const schema::TypedDocument& doc,
                             const JoinDocumentMatcher* join) {
  return std::visit(Matcher{doc, join}, node.node);
}

bool field_value_equals(const schema::TypedDocument& doc, std::uint16_t field,
                        const FilterValue& value) {
  const FieldValue* v = doc.value_of(field);
  return v != nullptr && value_equals(*v, value);
}

namespace {

std::string join_words(std::span<const std::string> words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

}  // namespace

bool words_in_text(std::span<const std::string> words, std::string_view text) {
  return PhraseMatcher(join_words(words)).matches(text);
}

bool words_in_any_element(std::span<const std::string> words,
                          const schema::OptStringList& elements) {
  const PhraseMatcher matcher(join_words(words));
  return std::any_of(elements.begin(), elements.end(),
                     [&](const auto& e) { return e.has_value() && matcher.matches(*e); });
}

}  // namespace halvex::filter
