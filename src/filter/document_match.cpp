// document_matches_filter: the filter tree decided on one document's typed values.
#include "filter/document_match.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "filter/eval_geo.hpp"
#include "filter/leaf_ops.hpp"
#include "filter/phrase_match.hpp"

namespace halvex::filter {
namespace {

using schema::FieldValue;
using schema::LatLng;
using schema::OptInt32List;
using schema::OptInt64List;
using schema::OptStringList;

// Decides a filter tree on one document by visiting each node with Matcher, which answers leaves
// from the typed values and recurses through document_matches_filter for And, Or and Not. Equality
// goes through field_value_equals to value_equals, bounds through value_compares, word runs
// through the phrase matchers, and a nested And through nested_element_equals one position at a
// time. A missing field makes equality, bound, word and geo tests false, so a negation above them
// holds. The one state that outlives a call is the word-list matcher, kept per thread.
constexpr double kFloatTolerance = 1e-9;

// Equal infinities count as equal; NaN never equals anything.
bool close_enough(double a, double b) { return a == b || std::abs(a - b) < kFloatTolerance; }

// Elements are widened to int64 rather than the literal narrowed, so 4294967297 does not match an
// int32 element 1. Null elements are skipped; an empty list is false.
template <class List>
bool any_int_element_equals(const List& list, std::int64_t want) {
  return std::any_of(list.begin(), list.end(), [want](const auto& e) {
    return e.has_value() && static_cast<std::int64_t>(*e) == want;
  });
}

// Each pointer is null unless the literal holds that type, so a mismatch falls out as false. A
// stored float 3.0 equals Int 3, but a stored integer 3 does not equal Float 3.0. array_holds must
// keep the same pairs, because InList and AllOf choose between the two by size.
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
    case FieldValue::Kind::BoolArray: {
      const auto& list = std::get<std::vector<std::uint8_t>>(v.v);
      return b && std::find(list.begin(), list.end(), *b ? 1 : 0) != list.end();
    }
    default:
      return false;
  }
}

// The distinct string or integer literals of a value list, for testing many array elements.
struct LiteralSet {
  // The views borrow their bytes from the literals in one use and from the document's elements in
  // the other, so the set must not outlive its source.
  absl::flat_hash_set<std::string_view> strings;
  absl::flat_hash_set<std::int64_t> ints;

  // Other literal types are dropped, which is harmless for any-of because they equal no string or
  // integer element. An all-of test cannot drop them, since one such literal must make it false.
  explicit LiteralSet(std::span<const FilterValue> values) {
    for (const FilterValue& v : values) {
      if (const auto* s = std::get_if<FilterValue::Str>(&v.value)) strings.insert(*s);
      if (const auto* i = std::get_if<FilterValue::Int>(&v.value)) ints.insert(*i);
    }
  }
};

// Calls fn(element) for each present element of a string[] or integer array value (strings as
// string_view, integers as int64); false for any other kind.
template <class Fn>
bool for_each_element(const FieldValue& v, Fn&& fn) {
  // The cast hands fn an int64 for either width, which the type tests in the callers' lambdas rely
  // on.
  auto ints = [&](const auto& list) {
    for (const auto& e : list) {
      if (e) fn(static_cast<std::int64_t>(*e));
    }
  };
  switch (v.kind()) {
    case FieldValue::Kind::StringArray:
      for (const auto& e : std::get<OptStringList>(v.v)) {
        if (e) fn(std::string_view(*e));
      }
      return true;
    case FieldValue::Kind::Int32Array:
      ints(std::get<OptInt32List>(v.v));
      return true;
    case FieldValue::Kind::Int64Array:
      ints(std::get<OptInt64List>(v.v));
      return true;
    default:
      return false;
  }
}

// Comparing every literal with every element costs less than filling a set up to this
// many times the elements and literals together.
constexpr std::size_t kSetFactor = 16;

// A list against an array value whose every pair is worth a set: only then does array_holds
// pay for filling one.
bool wide(const FieldValue& v, std::size_t literals) {
  const std::size_t elements = v.list_size().value_or(0);
  // This also keeps the division below from seeing zero literals. With 32 literals, 33 elements
  // give 16 * 65 / 32 = 32 and pass, while 32 elements give 32 and do not; 16 or fewer on either
  // side never pass.
  if (literals < 2 || elements < 2) return false;
  return elements > kSetFactor * (elements + literals) / literals;
}

// Whether an array value holds any (or every) literal of a list: one pass over the elements
// with the literals in a set, so a long list over a long array costs their sum, not their
// product. Nullopt for a value that is not a string[] or integer array.
std::optional<bool> array_holds(const FieldValue& v, std::span<const FilterValue> values,
                                bool every) {
  if (!every) {
    const LiteralSet wanted(values);
    bool found = false;
    // The lambda is compiled once per element type, and `if constexpr` picks the set that fits.
    // Once found is true the lookups stop, though the walk still runs to the end.
    const bool array = for_each_element(v, [&](const auto& e) {
      if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string_view>) {
        found = found || wanted.strings.contains(e);
      } else {
        found = found || wanted.ints.contains(e);
      }
    });
    return array ? std::optional<bool>(found) : std::nullopt;
  }
  // For all-of the roles swap: the elements fill the set and each literal is looked up. Elements
  // [1, 2, 2] with literals 2 and 3 give {1, 2}, so 3 makes the answer false.
  LiteralSet held({});
  const bool array = for_each_element(v, [&](const auto& e) {
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string_view>) {
      held.strings.insert(e);
    } else {
      held.ints.insert(e);
    }
  });
  if (!array) return std::nullopt;
  return std::all_of(values.begin(), values.end(), [&](const FilterValue& lit) {
    if (const auto* s = std::get_if<FilterValue::Str>(&lit.value)) return held.strings.contains(*s);
    if (const auto* i = std::get_if<FilterValue::Int>(&lit.value)) return held.ints.contains(*i);
    return false;
  });
}

enum class Cmp { Gt, Ge, Lt, Le };

// One T for both sides makes callers convert first, so no mixed-type comparison slips in. With NaN
// on either side all four operators are false.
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

// One element of an integer array within a range given by Int bounds (nullptr: open), as the
// array's filter index keys every element.
bool int_element_in(const FieldValue& v, const FilterValue* lower, Cmp lower_op,
                    const FilterValue* upper, Cmp upper_op) {
  const auto* lo = lower ? std::get_if<FilterValue::Int>(&lower->value) : nullptr;
  const auto* hi = upper ? std::get_if<FilterValue::Int>(&upper->value) : nullptr;
  // A bound that is given but is not an Int must fail here; otherwise its null pointer would read
  // as an open side below.
  if ((lower && !lo) || (upper && !hi)) return false;
  bool found = false;
  for_each_element(v, [&](const auto& e) {
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::int64_t>) {
      // Both bounds are tested on the same element. For [1, 9] and the range 3 to 5, 9 meets the
      // lower bound and 1 the upper, yet no element meets both, so the result is false.
      found = found || ((!lo || compare(e, *lo, lower_op)) && (!hi || compare(e, *hi, upper_op)));
    }
  });
  return found;
}

bool is_int_array(const FieldValue* v) {
  return v != nullptr &&
         (v->kind() == FieldValue::Kind::Int32Array || v->kind() == FieldValue::Kind::Int64Array);
}

// The comparison rule of bounds: integers with Int bounds, floats with Int or Float bounds,
// strings with Str bounds by bytes, integer arrays when one element compares with an Int
// bound. Anything else is false.
bool value_compares(const FieldValue* v, const FilterValue& bound, Cmp op) {
  if (v == nullptr) return false;
  const auto* i = std::get_if<FilterValue::Int>(&bound.value);
  // Arrays must be handled before the switch, whose default rejects them. The operator passed
  // beside a nullptr bound is not used.
  if (is_int_array(v)) {
    const bool lower = op == Cmp::Gt || op == Cmp::Ge;
    return lower ? int_element_in(*v, &bound, op, nullptr, op)
                 : int_element_in(*v, nullptr, op, &bound, op);
  }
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
      // This is plain byte order without case or locale: "Z" sorts before "a", and "10" before
      // "9".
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
    // Each element is matched on its own, so a phrase cannot begin in one element and end in the
    // next.
    return std::any_of(list->begin(), list->end(),
                       [&](const auto& e) { return e.has_value() && matcher.matches(*e); });
  }
  return false;
}

// The matcher of a word-run value list, kept per thread for the documents that follow: one
// filter is tested against every document of an overlay, and comparing the list with the kept
// one costs far less than building the matcher again.
const PhraseSetMatcher& word_list_matcher(std::span<const std::string_view> texts) {
  struct Kept {
    std::vector<std::string> texts;
    std::optional<PhraseSetMatcher> matcher;
  };
  thread_local Kept kept;
  // The null test is needed besides the comparison, because on a thread's first call an empty list
  // equals the empty kept texts. The returned reference holds until a call on the same thread with
  // a different list.
  if (!kept.matcher ||
      !std::equal(texts.begin(), texts.end(), kept.texts.begin(), kept.texts.end())) {
    // Dropping the matcher first means that an exception while copying the texts cannot leave the
    // old matcher paired with new texts; the next call then rebuilds it.
    kept.matcher.reset();
    kept.texts.assign(texts.begin(), texts.end());
    kept.matcher.emplace(texts);
  }
  return *kept.matcher;
}

// A string, or an element of a string list, holds one of the matcher's word runs.
bool words_in_value(const FieldValue* v, const PhraseSetMatcher& matcher) {
  if (v == nullptr || matcher.empty()) return false;
  if (const auto* s = std::get_if<std::string>(&v->v)) return matcher.matches(*s);
  if (const auto* list = std::get_if<OptStringList>(&v->v)) {
    return std::any_of(list->begin(), list->end(),
                       [&](const auto& e) { return e.has_value() && matcher.matches(*e); });
  }
  return false;
}

// The points of a geopoint or geopoint[] value (none for other kinds): a segment's geo index
// holds every one of them, so a geo leaf holds when any of them is inside.
std::span<const LatLng> points_of(const FieldValue* v) {
  if (v == nullptr) return {};
  // A single point is viewed as a span of one. Both forms borrow from the value, so the span must
  // not outlive the document.
  if (const auto* p = std::get_if<LatLng>(&v->v)) return {p, 1};
  if (const auto* list = std::get_if<std::vector<LatLng>>(&v->v)) return *list;
  return {};
}

}  // namespace

// The literal rules differ from value_equals: an integer element accepts Float 3.0 here, while a
// float element refuses Int 3. One function cannot stand in for the other.
bool nested_element_equals(const FieldValue& v, std::size_t p, const FilterValue& lit) {
  const auto* i = std::get_if<FilterValue::Int>(&lit.value);
  const auto* f = std::get_if<FilterValue::Float>(&lit.value);
  auto int_equals = [&](std::int64_t e) {
    return (i && *i == e) || (f && close_enough(static_cast<double>(e), *f));
  };
  switch (v.kind()) {
    case FieldValue::Kind::StringArray: {
      const auto& l = std::get<OptStringList>(v.v);
      const auto* s = std::get_if<FilterValue::Str>(&lit.value);
      // The position is checked first because nested_and_matches runs p up to its longest field,
      // so a shorter list must answer false instead of being read past its end.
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
      // Infinities have to be refused explicitly, since close_enough accepts two equal ones.
      if (p >= l.size() || !std::isfinite(l[p])) return false;
      return f && close_enough(static_cast<double>(l[p]), *f);
    }
    case FieldValue::Kind::BoolArray: {
      const auto& l = std::get<std::vector<std::uint8_t>>(v.v);
      const auto* b = std::get_if<FilterValue::Bool>(&lit.value);
      // The missing marker is tested before the conversion, which would otherwise turn it into an
      // ordinary true or false.
      return p < l.size() && l[p] != schema::kBoolMissing && b && *b == (l[p] != 0);
    }
    // A single integer or string is the one element of its object.
    case FieldValue::Kind::Int32:
      return p == 0 && int_equals(std::get<std::int32_t>(v.v));
    case FieldValue::Kind::Int64:
      return p == 0 && int_equals(std::get<std::int64_t>(v.v));
    case FieldValue::Kind::String: {
      const auto* s = std::get_if<FilterValue::Str>(&lit.value);
      return p == 0 && s && std::get<std::string>(v.v) == *s;
    }
    default:
      return false;
  }
}

// A kind that counts no positions here is not tested through its own field, so this must stay in
// step with the kinds nested_element_equals accepts.
std::size_t nested_positions(const FieldValue& v) {
  if (const std::optional<std::size_t> size = v.list_size()) return *size;
  switch (v.kind()) {
    case FieldValue::Kind::Int32:
    case FieldValue::Kind::Int64:
    case FieldValue::Kind::String:
      return 1;
    default:
      return 0;
  }
}

namespace {

bool nested_and_matches(const FilterNode::NestedAnd& n, const schema::TypedDocument& doc) {
  // Without this return, len would stay 0 and a node with no conditions would be false instead of
  // true.
  if (n.conditions.empty()) return true;
  std::size_t len = 0;
  for (const auto& c : n.conditions) {
    const FieldValue* v = doc.value_of(c.field);
    if (v != nullptr) len = std::max(len, nested_positions(*v));
  }
  for (std::size_t p = 0; p < len; ++p) {
    // All conditions must hold at one shared position. With a = [1, 3] and b = [4, 2], the
    // conditions a = 1 and b = 2 fail: position 0 holds 1 and 4, position 1 holds 3 and 2.
    const bool all = std::all_of(n.conditions.begin(), n.conditions.end(), [&](const auto& c) {
      const FieldValue* v = doc.value_of(c.field);
      return v != nullptr && nested_element_equals(*v, p, c.value);
    });
    if (all) return true;
  }
  return false;
}

// Borrows the document and the join matcher for the length of one std::visit call. Each node kind
// needs an overload here, or the visit does not compile.
struct Matcher {
  const schema::TypedDocument& doc;
  const JoinDocumentMatcher* join = nullptr;

  bool operator()(const FilterNode::Eq& n) const {
    return field_value_equals(doc, n.field, n.value);
  }
  // Negates the whole equality, so a document without the field passes, and an integer or string
  // array passes only when no element equals the literal.
  bool operator()(const FilterNode::NotEq& n) const {
    return !field_value_equals(doc, n.field, n.value);
  }
  bool operator()(const FilterNode::InList& n) const {
    // The set is only a faster route to the same answer. A wide array of a kind array_holds does
    // not handle gives nullopt and falls through to one test per literal. An empty list matches
    // nothing.
    if (const FieldValue* v = doc.value_of(n.field); v != nullptr && wide(*v, n.values.size())) {
      if (const auto held = array_holds(*v, n.values, false)) return *held;
    }
    return std::any_of(n.values.begin(), n.values.end(),
                       [&](const FilterValue& v) { return field_value_equals(doc, n.field, v); });
  }
  bool operator()(const FilterNode::AllOf& n) const {
    if (const FieldValue* v = doc.value_of(n.field); v != nullptr && wide(*v, n.values.size())) {
      if (const auto held = array_holds(*v, n.values, true)) return *held;
    }
    // Different elements may satisfy different literals. An empty list holds, even when the
    // document lacks the field.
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
    // An integer array needs both bounds in one call; two separate value_compares calls could be
    // met by two different elements.
    if (is_int_array(v)) return int_element_in(*v, &n.lower, Cmp::Ge, &n.upper, Cmp::Le);
    return value_compares(v, n.lower, Cmp::Ge) && value_compares(v, n.upper, Cmp::Le);
  }
  bool operator()(const FilterNode::StrMatch& n) const {
    return str_match(doc.value_of(n.field), n.text);
  }
  bool operator()(const FilterNode::GeoRadius& n) const {
    return std::ranges::any_of(points_of(doc.value_of(n.field)), [&](const LatLng& p) {
      return haversine_km(n.lat, n.lng, p.lat, p.lng) <= n.radius_km;
    });
  }
  bool operator()(const FilterNode::GeoBox& n) const {
    // The corners may come in either order: 10 and 5 give 5 to 10. std::minmax returns references,
    // which is sound because they refer to the node's members and not to temporaries.
    const auto [lat_lo, lat_hi] = std::minmax(n.min_lat, n.max_lat);
    const auto [lng_lo, lng_hi] = std::minmax(n.min_lng, n.max_lng);
    return std::ranges::any_of(points_of(doc.value_of(n.field)), [&](const LatLng& p) {
      return lat_lo <= p.lat && p.lat <= lat_hi && lng_lo <= p.lng && p.lng <= lng_hi;
    });
  }
  // The three-argument overload carries join down to the children; the two-argument one would make
  // every Join leaf below false. An And without children holds.
  bool operator()(const FilterNode::And& n) const {
    return std::all_of(n.children.begin(), n.children.end(),
                       [&](const FilterNode& c) { return document_matches_filter(c, doc, join); });
  }
  bool operator()(const FilterNode::Or& n) const {
    // When the Or reduces to one field with a list of texts, its value is tested with one shared
    // matcher instead of once per child.
    if (const auto list = word_run_list_of(n)) {
      return words_in_value(doc.value_of(list->field), word_list_matcher(list->texts));
    }
    return std::any_of(n.children.begin(), n.children.end(),
                       [&](const FilterNode& c) { return document_matches_filter(c, doc, join); });
  }
  bool operator()(const FilterNode::Not& n) const {
    // A Not without a child holds for every document.
    return n.child == nullptr || !document_matches_filter(*n.child, doc, join);
  }
  bool operator()(const FilterNode::NestedAnd& n) const { return nested_and_matches(n, doc); }
  bool operator()(const FilterNode::Join& n) const {
    // The function itself is tested as well as the pointer, because calling an empty std::function
    // throws.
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

// PhraseMatcher takes the run as one text, so the words are joined by single spaces, with none in
// front.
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
  // Built once and reused for all elements.
  const PhraseMatcher matcher(join_words(words));
  return std::any_of(elements.begin(), elements.end(),
                     [&](const auto& e) { return e.has_value() && matcher.matches(*e); });
}

}  // namespace halvex::filter
