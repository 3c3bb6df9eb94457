// Recursive-descent parser of the filter language, one token of look-ahead (two for the
// nested-AND test). Depth is bounded, so recursion is too.
#include "filter/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "filter/lexer.hpp"
#include "filter/unicode.hpp"

// Turns the text of a filter into a FilterNode tree whose conditions carry schema field ids and
// literals fitted to the field's type. parse_filter lexes the text, runs one Parser over the
// tokens and, for a filter of another source, hides error text and marks the JOINs. Inside Parser,
// parse_or calls parse_and, which calls parse_primary, which descends into a group, a JOIN or a
// field condition; they share the cursor pos_. Compared literals pass check_numeric_literal before
// equality_literal, comparison or range fits them to the field. The first error ends the parse and
// travels up through the two macros.
#define FILTER_TRY(var, expr)                                                 \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

// The loop makes this a single statement with its own scope, so it can follow an unbraced `if` and
// repeat within a block. FILTER_TRY declares `var` and `var_result` in the enclosing scope
// instead, so it needs a braced block and a fresh name each time.
#define FILTER_CHECK(expr)                                                      \
  do {                                                                          \
    auto check_result = (expr);                                                 \
    if (!check_result) return std::unexpected(std::move(check_result.error())); \
  } while (false)

namespace halvex::filter {
namespace {

using TK = FilterTokenKind;
using Type = schema::FieldType;

constexpr double kMilesToKm = 1.60934;
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
// The range tests compare with 2^63 because kMaxInt has no exact double: converted, it rounds up
// to 2^63, and casting that back to int64 would overflow.
constexpr double kTwo63 = 9223372036854775808.0;  // 2^63
// Opens the message of check_numeric_literal, and is_invalid_numeric_value recognises that error
// by this prefix, so the message must keep starting with it.
constexpr std::string_view kInvalidNumeric = "Invalid numeric value `";
// Where a filter of another source (FilterSource::Other) failed, in place of the collections it
// names.
constexpr std::string_view kOtherSource =
    "a filter of the API key, a preset, a curation rule or a language model";
constexpr std::string_view kOtherSourceCapitalised =
    "A filter of the API key, a preset, a curation rule or a language model";

std::unexpected<Error> error(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

bool is_string_type(Type::Code t) {
  return t == Type::String || t == Type::Text || t == Type::StringArray || t == Type::StringStar;
}
bool is_geo_type(Type::Code t) { return t == Type::GeoPoint || t == Type::GeoPointArray; }
bool is_integer_type(Type::Code t) {
  return t == Type::Int32 || t == Type::Int64 || t == Type::Int32Array || t == Type::Int64Array;
}
bool is_numeric_type(Type::Code t) {
  return is_integer_type(t) || t == Type::Float64 || t == Type::FloatArray;
}

// A numeric field compared with a literal that is no number (a typo such as `5abc`, or `nan`,
// which no stored value equals and which sorts above every value) would match nothing, or
// every document through a bound or a negation: refused instead.
Status check_numeric_literal(const FilterValue& v, const FilterField& f, std::string_view name,
                             std::string_view where) {
  const auto* d = std::get_if<FilterValue::Float>(&v.value);
  // Infinity passes as a number here; the int64 range tests in equality_literal, comparison and
  // range deal with it.
  const bool nan = d != nullptr && std::isnan(*d);
  if (!is_numeric_type(f.type) || v.is_int() || (v.is_float() && !nan)) return {};
  return error(
      fmt::format("{}{}` for field `{}` in {}.", kInvalidNumeric, v.to_text(), name, where));
}

// Doubles in [-2^63, 2^63) convert to int64 exactly when integral.
bool fits_int(double d) { return d >= -kTwo63 && d < kTwo63; }

// A literal compared for equality with the field.
FilterValue equality_literal(FilterValue v, const FilterField& f) {
  // On a Float64 field the literal 5 becomes 5.0. On an integer field 5.0 becomes 5, while 5.5 or
  // 1e19 has no int64 equal and becomes a text.
  if (f.type == Type::Float64) {
    if (const auto* i = std::get_if<FilterValue::Int>(&v.value)) {
      return FilterValue::floating(static_cast<double>(*i));
    }
  } else if (is_integer_type(f.type)) {
    if (const auto* d = std::get_if<FilterValue::Float>(&v.value)) {
      // The range test must precede the cast: converting a double outside int64 is undefined
      // behaviour. -2^63 itself fits, 2^63 does not.
      if (std::trunc(*d) == *d && fits_int(*d)) {
        return FilterValue::integer(static_cast<std::int64_t>(*d));
      }
      // No integer equals it; a text is never held by an integer field.
      return FilterValue::str(v.to_text());
    }
  }
  return v;
}

// Nested-AND literals keep their typing; only floats on integer fields compare by value.
FilterValue nested_literal(FilterValue v, const FilterField& f) {
  // Unlike equality_literal used alone, this leaves an Int on a Float64 field as an Int.
  if (is_integer_type(f.type) && v.is_float()) return equality_literal(std::move(v), f);
  return v;
}

// Serves node types that consist of a field and one value, such as Eq, NotEq and the four
// comparisons.
template <class Leaf>
FilterNode leaf(std::uint16_t field, FilterValue v) {
  Leaf n;
  n.field = field;
  n.value = std::move(v);
  return FilterNode{std::move(n)};
}

// No int64 exceeds kMaxInt, so on an integer field this leaf matches nothing while staying an
// ordinary comparison node. nothing_below mirrors it with kMinInt.
FilterNode nothing_above(std::uint16_t field) {
  return leaf<FilterNode::Gt>(field, FilterValue::integer(kMaxInt));
}
FilterNode nothing_below(std::uint16_t field) {
  return leaf<FilterNode::Lt>(field, FilterValue::integer(kMinInt));
}

// A comparison leaf; a Float bound on an integer field becomes the integer bound that
// selects the same integers.
FilterNode comparison(std::string_view op, const FilterField& f, FilterValue v) {
  // `d` points into `v`, so `v` must not be moved from before `*d` is read; the branch that moves
  // `v` returns without using `d`.
  const double* d = std::get_if<FilterValue::Float>(&v.value);
  const bool round = d != nullptr && is_integer_type(f.type);
  if (!round) {
    if (f.type == Type::Float64 && v.is_int()) v = equality_literal(std::move(v), f);
    if (op == ":>") return leaf<FilterNode::Gt>(f.id, std::move(v));
    if (op == ":>=") return leaf<FilterNode::Ge>(f.id, std::move(v));
    if (op == ":<") return leaf<FilterNode::Lt>(f.id, std::move(v));
    // The operators `:`, `:=` and `:!=` are handled before this call, so what remains here is
    // `:<=`.
    return leaf<FilterNode::Le>(f.id, std::move(v));
  }
  const double x = *d;
  const bool lower = op == ":>" || op == ":>=";
  // parse_single_value has already refused NaN for numeric fields. The test keeps the casts below
  // defined, since NaN would slip past both range comparisons.
  if (std::isnan(x)) return lower ? nothing_above(f.id) : nothing_below(f.id);
  auto as_int = [](double r) { return FilterValue::integer(static_cast<std::int64_t>(r)); };
  // Rounding down keeps the same integers: `:>5.5` becomes `> 5`, which starts at 6, and `:>-5.5`
  // becomes `> -6`, which starts at -5.
  if (op == ":>") {
    const double r = std::floor(x);
    if (r >= kTwo63) return nothing_above(f.id);
    // A bound below int64 lets every integer through. `>= kMinInt` says so, where `> kMinInt`
    // would lose the smallest one.
    if (r < -kTwo63) return leaf<FilterNode::Ge>(f.id, FilterValue::integer(kMinInt));
    return leaf<FilterNode::Gt>(f.id, as_int(r));
  }
  // Rounding goes up here: `:>=5.5` becomes `>= 6`, and `:>=5.0` stays `>= 5`.
  if (op == ":>=") {
    const double r = std::ceil(x);
    if (r >= kTwo63) return nothing_above(f.id);
    if (r < -kTwo63) return leaf<FilterNode::Ge>(f.id, FilterValue::integer(kMinInt));
    return leaf<FilterNode::Ge>(f.id, as_int(r));
  }
  // `:<5.5` becomes `< 6`, which ends at 5. Rounding down would give `< 5` and lose the 5.
  if (op == ":<") {
    const double r = std::ceil(x);
    if (r < -kTwo63) return nothing_below(f.id);
    // Above int64 every value qualifies, so the bound must be inclusive: `< kMaxInt` would drop
    // kMaxInt itself.
    if (r >= kTwo63) return leaf<FilterNode::Le>(f.id, FilterValue::integer(kMaxInt));
    return leaf<FilterNode::Lt>(f.id, as_int(r));
  }
  // `:<=5.5` becomes `<= 5`, and `:<=-5.5` becomes `<= -6`.
  const double r = std::floor(x);
  if (r < -kTwo63) return nothing_below(f.id);
  if (r >= kTwo63) return leaf<FilterNode::Le>(f.id, FilterValue::integer(kMaxInt));
  return leaf<FilterNode::Le>(f.id, as_int(r));
}

// Both ends are inclusive. Rounding inwards can cross them: `[5.2..5.8]` on an integer field
// becomes 6 to 5, which numeric_range_bitmap answers with the empty set.
FilterNode range(const FilterField& f, FilterValue lo, FilterValue hi) {
  FilterNode::Range n{f.id, std::move(lo), std::move(hi)};
  if (f.type == Type::Float64) {
    n.lower = equality_literal(std::move(n.lower), f);
    n.upper = equality_literal(std::move(n.upper), f);
  } else if (is_integer_type(f.type)) {
    // The smallest integer >= a Float lower bound, the largest <= a Float upper bound.
    bool empty = false;
    if (const auto* d = std::get_if<FilterValue::Float>(&n.lower.value)) {
      const double r = std::ceil(*d);
      // A lower bound past int64 leaves nothing to match, whereas one below int64 is only clamped
      // to kMinInt. The upper bound follows the mirrored rule.
      if (std::isnan(r) || r >= kTwo63) {
        empty = true;
      } else {
        n.lower = FilterValue::integer(r < -kTwo63 ? kMinInt : static_cast<std::int64_t>(r));
      }
    }
    if (const auto* d = std::get_if<FilterValue::Float>(&n.upper.value)) {
      const double r = std::floor(*d);
      if (std::isnan(r) || r < -kTwo63) {
        empty = true;
      } else {
        n.upper = FilterValue::integer(r >= kTwo63 ? kMaxInt : static_cast<std::int64_t>(r));
      }
    }
    // Both ends are replaced, because the one that failed still holds its Float and the other
    // could make the range look non-empty.
    if (empty) {
      // Lower above upper: an empty range.
      n.lower = FilterValue::integer(kMaxInt);
      n.upper = FilterValue::integer(kMinInt);
    }
  }
  return FilterNode{std::move(n)};
}

// A word that lexes back to itself as a single bare token.
bool is_plain_word(std::string_view s) {
  // A bare `ALL` would lex as the AllOf keyword, so it counts as not plain.
  if (s.empty() || s == "ALL") return false;
  std::size_t i = 0;
  const char32_t first = detail::next_code_point(s, i);
  // A leading dot fails here, because the lexer accepts a dot only inside a word that has already
  // begun.
  if (first != '_' && first != '-' && !detail::is_alphanumeric(first)) return false;
  while (i < s.size()) {
    const char32_t c = detail::next_code_point(s, i);
    if (c == '_' || c == '-' || detail::is_alphanumeric(c)) continue;
    // `i` is already past the dot, so `s[i]` is the byte after it. `a.b` and `a.` pass; `a..b`
    // fails, because it would lex as a range.
    if (c == '.' && (i >= s.size() || s[i] != '.')) continue;
    return false;
  }
  return true;
}

// Holds references to the token list and the field lookup, and its tokens view the filter text, so
// all of these must outlive parse(). An instance serves one parse: pos_ and depth_ are not reset.
class Parser {
  // The field a condition compares, with its name as written.
  struct Operand {
    FilterField field;
    std::string_view name;
  };

 public:
  Parser(const std::vector<FilterToken>& tokens, const FieldLookup& fields, FilterSource source)
      : t_(tokens), fields_(fields), names_collections_(source == FilterSource::Request) {}

  Result<FilterNode> parse() {
    FILTER_TRY(node, parse_or());
    // Tokens left over mean that the expression ended early. In `price:>5 usd` the word `usd`
    // stays behind and is reported at position 3, a token index counted from 0 rather than a code
    // point index.
    if (pos_ < t_.size()) {
      return error(fmt::format("Unexpected token `{}` at position {}", shown(t_[pos_]), pos_));
    }
    return node;
  }

 private:
  const FilterToken* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < t_.size() ? &t_[pos_ + ahead] : nullptr;
  }
  bool at(TK kind) const { return pos_ < t_.size() && t_[pos_].kind == kind; }

  Result<const FilterToken*> expect(TK kind) { return expect_named(kind, token_kind_name(kind)); }
  // The cursor moves only on a match. The returned pointer goes into the token list and stays
  // valid for the whole parse.
  Result<const FilterToken*> expect_named(TK kind, std::string_view name) {
    if (pos_ >= t_.size()) return error(fmt::format("Expected {}, got end of input", name));
    const FilterToken& tok = t_[pos_];
    if (tok.kind != kind) return error(fmt::format("Expected {}, got `{}`", name, shown(tok)));
    ++pos_;
    return &tok;
  }

  // Counts parenthesised groups and nested ANDs that are open. The caller lowers depth_ after the
  // closing parenthesis; on an error it stays raised, which does no harm because the parse ends
  // there.
  Status enter_group() {
    if (depth_ + 1 > kMaxFilterDepth) {
      return error(fmt::format("Filter nesting depth exceeds maximum of {}.", kMaxFilterDepth));
    }
    ++depth_;
    return {};
  }

  // Flattens a first operand of the same kind: `(a || b) || c` becomes one Or of three children.
  // Only the first operand is treated so: `a || (b || c)` keeps its inner Or. A string list
  // `field:[a, b]` is an Or too and merges the same way.
  template <class Chain>
  static std::vector<FilterNode> start_chain(FilterNode first) {
    if (auto* chain = std::get_if<Chain>(&first.node)) return std::move(chain->children);
    std::vector<FilterNode> children;
    children.push_back(std::move(first));
    return children;
  }

  // Or binds more loosely than And because its operands come from parse_and: `a || b && c` gives
  // Or{a, And{b, c}}. A lone operand is returned as it is, without a one-child Or around it.
  Result<FilterNode> parse_or() {
    FILTER_TRY(first, parse_and());
    if (!at(TK::Or)) return first;
    auto children = start_chain<FilterNode::Or>(std::move(first));
    while (at(TK::Or)) {
      ++pos_;
      FILTER_TRY(next, parse_and());
      children.push_back(std::move(next));
    }
    return FilterNode{FilterNode::Or{std::move(children)}};
  }

  Result<FilterNode> parse_and() {
    FILTER_TRY(first, parse_primary());
    if (!at(TK::And)) return first;
    auto children = start_chain<FilterNode::And>(std::move(first));
    while (at(TK::And)) {
      ++pos_;
      FILTER_TRY(next, parse_primary());
      children.push_back(std::move(next));
    }
    return FilterNode{FilterNode::And{std::move(children)}};
  }

  Result<FilterNode> parse_primary() {
    const FilterToken* tok = peek();
    if (tok == nullptr) return error("Unexpected end of filter expression");
    if (tok->kind == TK::LParen) {
      // The depth test comes before the recursion into parse_or, so deeply nested text fails with
      // an error instead of exhausting the stack.
      FILTER_CHECK(enter_group());
      ++pos_;
      FILTER_TRY(node, parse_or());
      FILTER_CHECK(expect(TK::RParen));
      --depth_;
      return node;
    }
    if (tok->kind == TK::JoinRef) return parse_join();
    return parse_field_condition();
  }

  Result<FilterNode> parse_field_condition() {
    FILTER_TRY(name_tok, expect(TK::Field));
    const std::string_view name = name_tok->text;
    const std::optional<FilterField> field = fields_.find_field(name);
    // `name:(` opens a nested AND only when `name` itself is no known field. A known field takes
    // the normal path, where `:(` is accepted for geo fields alone.
    if (!field) {
      const FilterToken* op = peek();
      const FilterToken* paren = peek(1);
      if (op != nullptr && op->kind == TK::Operator && op->text == ":" && paren != nullptr &&
          paren->kind == TK::LParen) {
        return parse_nested_and(name);
      }
      return error(fmt::format("Unknown field `{}` in filter expression.", name));
    }
    FILTER_TRY(op_tok, expect(TK::Operator));
    const std::string_view op = op_tok->text;
    const Operand target{*field, name};
    if (op == ":") return parse_colon_condition(target);
    if (op == ":=") return parse_equals_condition(target);
    if (op == ":!=") return parse_not_equals_condition(target);
    // A bound is exactly one token, unlike the values of `:`, `:=` and `:!=`, which may run over
    // several words.
    FILTER_TRY(value, parse_single_value(&target));
    return comparison(op, *field, std::move(value));
  }

  Result<FilterNode> parse_colon_condition(const Operand& target) {
    const FilterField& f = target.field;
    const FilterToken* next = peek();
    if (next != nullptr && next->kind == TK::Value) {
      FILTER_TRY(value, parse_phrase_value(&target));
      // On a string field `:` looks for a run of words within the value, on other fields it tests
      // equality. The strict `:=` gives Eq for both.
      if (is_string_type(f.type)) {
        return FilterNode{FilterNode::StrMatch{f.id, value.to_text()}};
      }
      return leaf<FilterNode::Eq>(f.id, equality_literal(std::move(value), f));
    }
    if (next != nullptr && next->kind == TK::LParen && is_geo_type(f.type)) {
      return parse_geo_condition(f);
    }
    FILTER_CHECK(expect(TK::LBracket));
    // Whether this is a range or a list shows only after the first value, so that value is read as
    // a phrase in either case. The upper end of a range is a single token.
    FILTER_TRY(first, parse_phrase_value(&target));
    if (at(TK::Range)) {
      ++pos_;
      FILTER_TRY(upper, parse_single_value(&target));
      FILTER_CHECK(expect(TK::RBracket));
      return range(f, std::move(first), std::move(upper));
    }
    std::vector<FilterValue> values;
    values.push_back(std::move(first));
    while (at(TK::Comma)) {
      ++pos_;
      FILTER_TRY(value, parse_phrase_value(&target));
      values.push_back(std::move(value));
    }
    FILTER_CHECK(expect(TK::RBracket));
    // Each string becomes its own word match, so `title:[red, blue]` is an Or of two StrMatch
    // nodes, the shape word_run_list_of looks for. One value still gives an Or, with a single
    // child.
    if (is_string_type(f.type)) {
      std::vector<FilterNode> matches;
      matches.reserve(values.size());
      for (const FilterValue& v : values) {
        matches.push_back(FilterNode{FilterNode::StrMatch{f.id, v.to_text()}});
      }
      return FilterNode{FilterNode::Or{std::move(matches)}};
    }
    FilterNode::InList list;
    list.field = f.id;
    for (FilterValue& v : values) list.values.push_back(equality_literal(std::move(v), f));
    return FilterNode{std::move(list)};
  }

  // `:=[a, b]` accepts a document holding one of the values, `:=ALL[a, b]` asks for all of them.
  // List items are single tokens, so `New York` needs quotes inside the brackets but not after a
  // plain `:=`.
  Result<FilterNode> parse_equals_condition(const Operand& target) {
    const FilterField& f = target.field;
    if (at(TK::LBracket)) {
      FILTER_TRY(values, parse_value_list(target));
      FilterNode::InList list;
      list.field = f.id;
      list.values = std::move(values);
      return FilterNode{std::move(list)};
    }
    if (at(TK::AllOf)) {
      ++pos_;
      FILTER_TRY(values, parse_value_list(target));
      FilterNode::AllOf all;
      all.field = f.id;
      all.values = std::move(values);
      return FilterNode{std::move(all)};
    }
    FILTER_TRY(value, parse_phrase_value(&target));
    return leaf<FilterNode::Eq>(f.id, equality_literal(std::move(value), f));
  }

  Result<FilterNode> parse_not_equals_condition(const Operand& target) {
    const FilterField& f = target.field;
    if (at(TK::LBracket)) {
      FILTER_TRY(values, parse_value_list(target));
      FilterNode::InList list;
      list.field = f.id;
      list.values = std::move(values);
      // A negated list is the negation of the whole InList, so `:!=[a, b]` drops documents holding
      // either value. `ALL` is not accepted after `:!=`.
      return make_not(FilterNode{std::move(list)});
    }
    FILTER_TRY(value, parse_phrase_value(&target));
    return leaf<FilterNode::NotEq>(f.id, equality_literal(std::move(value), f));
  }

  // [v, v, ...] of single values, typed for the field.
  Result<std::vector<FilterValue>> parse_value_list(const Operand& target) {
    FILTER_CHECK(expect(TK::LBracket));
    std::vector<FilterValue> values;
    FILTER_TRY(first, parse_single_value(&target));
    values.push_back(equality_literal(std::move(first), target.field));
    while (at(TK::Comma)) {
      ++pos_;
      FILTER_TRY(value, parse_single_value(&target));
      values.push_back(equality_literal(std::move(value), target.field));
    }
    FILTER_CHECK(expect(TK::RBracket));
    return values;
  }

  // One Value token, checked against `target` (a number for a numeric field).
  Result<FilterValue> parse_single_value(const Operand* target) {
    FILTER_TRY(tok, expect(TK::Value));
    // The quoted flag is not consulted: `"5"` and `5` reach from_text as the same text and get the
    // same type.
    return checked(FilterValue::from_text(tok->text), target);
  }

  // A Value and every Field or Value directly after it, joined by single spaces; checked as
  // parse_single_value checks.
  Result<FilterValue> parse_phrase_value(const Operand* target) {
    FILTER_TRY(tok, expect(TK::Value));
    // The lexer marks a bare word as a Value only straight after an operator, `[`, `,` or `..`, so
    // in `title:red shoes` the second word arrives as a Field. That is why both kinds continue the
    // phrase.
    if (!at(TK::Field) && !at(TK::Value)) return checked(FilterValue::from_text(tok->text), target);
    std::string text(tok->text);
    while (at(TK::Field) || at(TK::Value)) {
      text += ' ';
      text += t_[pos_++].text;
    }
    // The type is decided on the joined text, so `5 abc` on a numeric field is refused as a whole
    // instead of being read as 5.
    return checked(FilterValue::from_text(text), target);
  }

  static Result<FilterValue> checked(FilterValue v, const Operand* target,
                                     std::string_view where = "filter expression") {
    if (target != nullptr)
      FILTER_CHECK(check_numeric_literal(v, target->field, target->name, where));
    return v;
  }

  Result<double> parse_geo_number(std::string_view name) {
    const FilterToken* tok = peek();
    if (tok == nullptr) return error(fmt::format("Expected {}, got end of input", name));
    // After `(` the lexer labels a bare number Field, after a comma Value, so both kinds must be
    // accepted. A minus sign is a name character, which keeps `-122.4` one token.
    if (tok->kind != TK::Field && tok->kind != TK::Value) {
      return error(fmt::format("Expected {}, got `{}`", name, tok->text));
    }
    ++pos_;
    const std::optional<double> v = parse_float_text(tok->text);
    if (!v) return error(fmt::format("Invalid {} `{}`", name, tok->text));
    return *v;
  }

  // What follows the third number decides the shape: a comma makes a box, a unit a radius. `(48.8,
  // 2.3, 5 mi)` is a circle of 5 * 1.60934 = 8.0467 km around latitude 48.8, longitude 2.3.
  Result<FilterNode> parse_geo_condition(const FilterField& f) {
    ++pos_;  // (
    FILTER_TRY(first, parse_geo_number("first coordinate"));
    FILTER_CHECK(expect(TK::Comma));
    FILTER_TRY(second, parse_geo_number("second coordinate"));
    FILTER_CHECK(expect(TK::Comma));
    FILTER_TRY(third, parse_geo_number("third value"));
    const FilterToken* next = peek();
    if (next == nullptr) return error("Expected token, got end of input");
    if (next->kind == TK::Comma) {
      ++pos_;
      FILTER_TRY(fourth, parse_geo_number("fourth coordinate"));
      FILTER_CHECK(expect(TK::RParen));
      // The numbers are latitude, longitude, latitude, longitude of two opposite corners; sorting
      // each pair lets them come in any order.
      return FilterNode{FilterNode::GeoBox{f.id, std::min(first, third), std::min(second, fourth),
                                           std::max(first, third), std::max(second, fourth)}};
    }
    if (next->kind != TK::Field && next->kind != TK::Value) {
      return error(fmt::format("Expected value, got `{}`", next->text));
    }
    ++pos_;
    double radius_km = third;
    if (next->text == "mi") {
      radius_km = third * kMilesToKm;
    } else if (next->text != "km") {
      return error(fmt::format("Invalid geo unit `{}`. Expected `km` or `mi`.", next->text));
    }
    FILTER_CHECK(expect(TK::RParen));
    return FilterNode{FilterNode::GeoRadius{f.id, first, second, radius_km}};
  }

  // parent:(a:=x && b:=y), each child naming the schema field "parent.child".
  Result<FilterNode> parse_nested_and(std::string_view parent) {
    FILTER_CHECK(enter_group());
    // parse_field_condition has already seen both tokens, so they are skipped without a test.
    pos_ += 2;  // : (
    FilterNode::NestedAnd nested;
    // Each turn reads one `child:=value` with a single-token value and then needs `&&` or `)`.
    // Groups, `||` and other operators are refused, so the conditions form one flat list.
    for (;;) {
      FILTER_TRY(child, expect(TK::Field));
      std::string name;
      name.reserve(parent.size() + 1 + child->text.size());
      name.append(parent).append(".").append(child->text);
      const std::optional<FilterField> field = fields_.find_field(name);
      if (!field) return error(fmt::format("Unknown field `{}` in nested AND expression.", name));
      FILTER_TRY(op, expect(TK::Operator));
      if (op->text != ":=") {
        return error(
            fmt::format("Only `:=` operator is supported inside nested AND, got `{}`", op->text));
      }
      FILTER_TRY(tok, expect(TK::Value));
      // The operand views the local `name`, so it must not outlive this turn of the loop.
      const Operand target{*field, name};
      FILTER_TRY(value,
                 checked(FilterValue::from_text(tok->text), &target, "nested AND expression"));
      nested.conditions.push_back({field->id, nested_literal(std::move(value), *field)});
      const FilterToken* next = peek();
      if (next == nullptr) return error("Unexpected end of input in nested AND expression");
      ++pos_;
      if (next->kind == TK::RParen) break;
      if (next->kind != TK::And) {
        return error(fmt::format("Expected `&&` or `)` in nested AND, got `{}`", next->text));
      }
    }
    --depth_;
    return FilterNode{std::move(nested)};
  }

  // $name(...): the inner tokens are kept as text for the joined collection's schema. A JOIN
  // inside them is refused: JOINs do not nest.
  Result<FilterNode> parse_join() {
    // The inner fields belong to another schema and are not looked up here; only parentheses,
    // nested JOINs and blankness are checked. `$orders(total:>5)` is kept as `total :> 5`, which
    // lexes to the same tokens.
    const std::string_view name = t_[pos_++].text;
    FILTER_CHECK(expect(TK::LParen));
    std::string inner;
    bool blank = true;
    int level = 1;
    bool closed = false;
    bool first = true;
    while (pos_ < t_.size()) {
      const FilterToken& tok = t_[pos_++];
      if (tok.kind == TK::JoinRef) {
        if (!names_collections_) {
          return error(fmt::format("JOINs do not nest: {} holds a JOIN inside a JOIN's filter.",
                                   kOtherSource));
        }
        return error(fmt::format(
            "JOINs do not nest: `${}(...)` is inside the filter of `${}(...)`.", tok.text, name));
      }
      if (tok.kind == TK::LParen) ++level;
      // Parentheses count by token kind, so one inside a quoted value does not change the level.
      // The parenthesis that closes the JOIN is left out of the inner text.
      if (tok.kind == TK::RParen && --level == 0) {
        closed = true;
        break;
      }
      if (!first) inner += ' ';
      first = false;
      append_join_text(inner, tok);
      if (!is_blank(tok.text)) blank = false;
    }
    if (!closed) {
      if (!names_collections_) {
        return error(fmt::format("Unclosed parenthesis in a JOIN of {}.", kOtherSource));
      }
      return error(fmt::format("Unclosed parenthesis in JOIN filter `${}(...)`", name));
    }
    if (blank) {
      if (!names_collections_) return error(fmt::format("Empty JOIN filter in {}.", kOtherSource));
      return error(fmt::format("Empty filter in JOIN expression `${}()`", name));
    }
    return FilterNode{FilterNode::Join{std::string(name), std::move(inner)}};
  }

  // An empty text counts as blank, so a JOIN holding nothing but `""` is refused as empty.
  static bool is_blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      if (!detail::is_white_space(detail::next_code_point(s, i))) return false;
    }
    return true;
  }

  // A quoted text keeps quotes unless it is a single plain word, so that the inner filter
  // reads back as written (AT&T, a phrase in a list, a quoted ALL).
  static void append_join_text(std::string& out, const FilterToken& tok) {
    if (!tok.quoted || is_plain_word(tok.text)) {
      out += tok.text;
      return;
    }
    // The lexer ends a quoted text at the next occurrence of its own quote, so the text cannot
    // contain that character and the loop finds one that fits. `AT&T` comes back in double quotes.
    for (char q : {'"', '\'', '`'}) {
      if (tok.text.find(q) == std::string_view::npos) {
        out += q;
        out += tok.text;
        out += q;
        return;
      }
    }
    out += tok.text;
  }

  // A token as an error message shows it: a JOIN's collection only in the request's own filter.
  std::string_view shown(const FilterToken& tok) const {
    return tok.kind == TK::JoinRef && !names_collections_ ? std::string_view("$") : tok.text;
  }

  const std::vector<FilterToken>& t_;
  const FieldLookup& fields_;
  // False for a filter of another source: the parser's messages then show `$` or a general phrase
  // instead of a collection name.
  const bool names_collections_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

namespace {

// A filter of another source fails without quoting any of its text: the messages about its
// JOINs already name none of it, every other one gives way to other_source_filter_message().
std::unexpected<Error> hidden_failure(Error error) {
  // The phrase kOtherSource identifies messages that already hide the JOIN's names. A JOIN message
  // worded without it would be replaced by the general one. The error kind is kept in both cases.
  if (error.message.find(kOtherSource) == std::string::npos) {
    error.message = other_source_filter_message();
  }
  return std::unexpected(std::move(error));
}

// Walks through And, Or and Not, the nodes that hold child nodes in this tree, and sets the flag
// on each JOIN it reaches. Recursion stays shallow because the parser bounds nesting.
void mark_other_source_joins(FilterNode& node) {
  std::visit(
      [](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, FilterNode::And> || std::is_same_v<T, FilterNode::Or>) {
          for (FilterNode& child : n.children) mark_other_source_joins(child);
        } else if constexpr (std::is_same_v<T, FilterNode::Not>) {
          if (n.child) mark_other_source_joins(*n.child);
        } else if constexpr (std::is_same_v<T, FilterNode::Join>) {
          n.other_source = true;
        }
      },
      node.node);
}

}  // namespace

std::string other_source_filter_message() {
  return fmt::format("{} does not parse for this collection.", kOtherSourceCapitalised);
}

// A blank filter is a success without a node, which callers must tell apart from an error.
// `tokens` stays alive throughout the parse because it may own the repaired text that the tokens
// view.
Result<std::optional<FilterNode>> parse_filter(std::string_view text, const FieldLookup& fields,
                                               FilterSource source) {
  auto tokens = lex_filter(text);
  if (!tokens) {
    if (source == FilterSource::Other) return hidden_failure(std::move(tokens.error()));
    return std::unexpected(std::move(tokens.error()));
  }
  if (tokens->tokens.empty()) return std::optional<FilterNode>{};
  auto node = Parser(tokens->tokens, fields, source).parse();
  if (!node) {
    if (source == FilterSource::Other) return hidden_failure(std::move(node.error()));
    return std::unexpected(std::move(node.error()));
  }
  // Runs after parsing, once the tree is complete, so JOINs inside groups are marked as well.
  if (source == FilterSource::Other) mark_other_source_joins(*node);
  return std::optional<FilterNode>{std::move(*node)};
}

Result<std::optional<FilterNode>> parse_filter(std::string_view text, const schema::Schema& schema,
                                               FilterSource source) {
  // The temporary SchemaFields lives until the call returns, which is long enough because the
  // lookup is used only during the parse.
  return parse_filter(text, SchemaFields(schema), source);
}

// Gives false for the failure of another source's filter, since hidden_failure has replaced the
// message and its prefix.
bool is_invalid_numeric_value(const Error& error) {
  return error.kind == ErrorKind::BadRequest && error.message.starts_with(kInvalidNumeric);
}

}  // namespace halvex::filter
