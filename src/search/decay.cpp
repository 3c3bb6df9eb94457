// Decay expressions: parsing and ordering values.
#include "search/decay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "index/doc_column.hpp"
#include "index/sort_index.hpp"
#include "schema/schema_def.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::search {
namespace {

using detail::trim_white_space;

// Turns the field part of a decay sort clause into a DecayExpr and then gives each document a
// double to order by. parse_decay_expr checks the text against the schema before any document is
// looked at. After that, decay_sort_value fetches a document's number, from a document-store
// column or from a sort column, and hands it to decay_value. Both routes bring floating-point
// numbers to int64 through the same saturating conversion, so a field ranks alike from either
// source. A document without a number travels as nullopt and is turned into a value only in
// decay_value.
std::unexpected<Error> bad(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

// Casting NaN or an out-of-range double to an integer is undefined in C++, so those inputs are
// answered before the cast.
std::int64_t f64_to_i64_saturating(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly while the int64 maximum, 2^63 - 1, would round
  // up to it; hence >= here. The lower test is a strict < because -2^63 is itself a valid int64.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string_view decay_func_name(DecayFunc func) {
  switch (func) {
    case DecayFunc::Gauss:
      return "gauss";
    case DecayFunc::Linear:
      return "linear";
    case DecayFunc::Exp:
      return "exp";
    case DecayFunc::Diff:
      return "diff";
  }
  return "gauss";
}

Result<DecayExpr> parse_decay_expr(std::string_view text, const schema::Schema& schema) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return bad("Expected '(' in decay expression");
  const std::size_t close = text.rfind(')');
  // A last ')' before the first '(' leaves no parameter text: refused the same way.
  if (close == std::string_view::npos || close < open) {
    return bad("Expected ')' in decay expression");
  }
  const std::string_view name = trim_white_space(text.substr(0, open));
  const auto field_id = schema.field_id(name);
  if (!field_id) return bad(fmt::format("Decay sort field `{}` not found in schema.", name));
  if (!schema.fields[*field_id].sort) {
    return bad(fmt::format("Field `{}` is not a sortable field (required for decay sort).", name));
  }

  DecayExpr expr;
  expr.field_id = *field_id;
  // These three start empty so that the checks after the loop can tell a missing parameter from a
  // given 0. offset and decay are optional and keep the DecayExpr defaults. A key given twice
  // keeps its last value.
  std::optional<std::int64_t> origin, scale;
  std::optional<DecayFunc> func;

  std::string_view params = text.substr(open + 1, close - open - 1);
  while (true) {
    const std::size_t comma = params.find(',');
    // With no comma left, the length is npos and substr takes the rest, so the last parameter
    // needs no code of its own. Empty parentheses or a trailing comma leave an empty piece, which
    // has no ':' and is refused below.
    const std::string_view piece = trim_white_space(params.substr(0, comma));
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      return bad(fmt::format("Invalid decay param: `{}`. Expected `key:value`.", piece));
    }
    const std::string_view key = trim_white_space(piece.substr(0, colon));
    const std::string_view value = trim_white_space(piece.substr(colon + 1));
    if (key == "func") {
      if (value == "gauss") {
        func = DecayFunc::Gauss;
      } else if (value == "linear") {
        func = DecayFunc::Linear;
      } else if (value == "exp") {
        func = DecayFunc::Exp;
      } else if (value == "diff") {
        func = DecayFunc::Diff;
      } else {
        return bad(fmt::format("Unknown decay function: `{}`", value));
      }
    } else if (key == "origin" || key == "scale" || key == "offset") {
      const auto n = detail::parse_decimal_i64(value);
      if (!n) return bad(fmt::format("Invalid {} value: `{}`", key, value));
      if (key == "origin") {
        origin = *n;
      } else if (key == "scale") {
        scale = *n;
      } else {
        expr.offset = *n;
      }
    } else if (key == "decay") {
      const auto d = detail::parse_decimal_f64(value);
      if (!d) return bad(fmt::format("Invalid decay value: `{}`", value));
      // NaN compares false with both bounds, so it would pass the range test without a check of
      // its own.
      if (std::isnan(*d) || *d < 0.0 || *d > 1.0) {
        return bad(fmt::format("Decay must be between 0.0 and 1.0, got {}",
                               detail::format_shortest_f64(*d)));
      }
      expr.decay = *d;
    } else {
      return bad(fmt::format("Unknown decay param: `{}`", key));
    }
    // This must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    params.remove_prefix(comma + 1);
  }

  if (!origin) return bad("Missing required param `origin` in decay expression");
  if (!func) return bad("Missing required param `func` in decay expression");
  if (!scale) return bad("Missing required param `scale` in decay expression");
  // The linear form divides by the scale, and this check is what upholds the never-0 rule of
  // DecayExpr.
  if (*scale == 0) return bad("Decay scale must be non-zero");
  expr.origin = *origin;
  expr.scale = *scale;
  expr.func = *func;
  return expr;
}

double decay_value(const DecayExpr& expr, std::optional<std::int64_t> value) {
  if (!value) return 0.0;
  // Wrapping arithmetic, done unsigned so that it is defined.
  const auto diff = static_cast<std::uint64_t>(*value) - static_cast<std::uint64_t>(expr.origin);
  // Reading the wrapped difference as signed tells which side of the origin the value lies on.
  // With origin 100 and value 70, diff is 2^64 - 30, read as -30, and 0 - diff gives the distance
  // 30. An offset of 5 then leaves d = 25: -625 for gauss, -25 for exp, and 0.5 for linear with
  // scale 50.
  const auto signed_diff = static_cast<std::int64_t>(diff);
  const std::uint64_t abs_diff = signed_diff < 0 ? 0 - diff : diff;
  const auto d = static_cast<std::int64_t>(abs_diff - static_cast<std::uint64_t>(expr.offset));
  // A distance equal to the offset still counts as within it.
  if (d <= 0) return 1.0;
  const auto h = static_cast<double>(d);
  switch (expr.func) {
    case DecayFunc::Gauss:
      return -(h * h);
    case DecayFunc::Linear:
      // The floor makes far documents tie: with scale 10, h = 4 gives 0.6, while h = 10 and h = 15
      // both give 0.0. This is the only form that uses the scale.
      return std::max(1.0 - h / static_cast<double>(expr.scale), 0.0);
    case DecayFunc::Exp:
    case DecayFunc::Diff:
      return -h;
  }
  return 0.0;
}

std::optional<std::int64_t> doc_column_decay_input(const index::DocColumn& column,
                                                   std::uint32_t doc) {
  // The value lists hold plain numbers, so a slot cannot say by itself that the document has none;
  // presence is asked first.
  if (!column.has_value(doc)) return std::nullopt;
  if (const auto* c = column.as<index::DocColumn::Int32>()) {
    if (doc < c->values.size()) return c->values[doc];
  } else if (const auto* c = column.as<index::DocColumn::Int64>()) {
    if (doc < c->values.size()) return c->values[doc];
  } else if (const auto* c = column.as<index::DocColumn::Float64>()) {
    if (doc < c->values.size()) return f64_to_i64_saturating(c->values[doc]);
  }
  return std::nullopt;
}

std::int64_t SortNumber::as_i64() const { return is_float ? f64_to_i64_saturating(f) : i; }

std::optional<SortNumber> sort_column_number(const index::SortColumn& column, std::uint32_t doc) {
  using SC = index::SortColumn;
  auto of_int = [](std::int64_t v) { return SortNumber{false, v, 0}; };
  auto of_float = [](double v) { return SortNumber{true, 0, v}; };
  // The column's kind is settled at compile time in each instantiation of the lambda. A kind
  // without a branch, a missing value and a document past the end all drop through to the nullopt
  // at its end.
  return std::visit(
      [&](const auto& c) -> std::optional<SortNumber> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SC::Int32> || std::is_same_v<T, SC::Int64>) {
          if (doc < c.values.size() && c.values[doc]) return of_int(*c.values[doc]);
        } else if constexpr (std::is_same_v<T, SC::Float64>) {
          if (doc < c.values.size() && c.values[doc]) return of_float(*c.values[doc]);
        } else if constexpr (std::is_same_v<T, SC::CodedInt32> ||
                             std::is_same_v<T, SC::CodedInt64>) {
          // A coded column stores an index into its table of values, so with a table of 5 and 20,
          // code 1 means 20. The missing code is ruled out first, and the table bound is checked
          // before the lookup.
          if (doc < c.codes.size() && c.codes[doc] != index::kMissingCode8 &&
              c.codes[doc] < c.table.size()) {
            return of_int(c.table[c.codes[doc]]);
          }
        } else if constexpr (std::is_same_v<T, SC::CodedFloat64>) {
          if (doc < c.codes.size() && c.codes[doc] != index::kMissingCode8 &&
              c.codes[doc] < c.table.size()) {
            return of_float(c.table[c.codes[doc]]);
          }
        } else if constexpr (std::is_same_v<T, SC::DeltaInt64>) {
          // Missing documents are kept in a set of their own, not as a reserved delta. The value
          // is the delta added to the shared base: base 1000 and delta 5 give 1005.
          if (doc < c.deltas.size() && !c.missing.contains(doc)) {
            // Wrapping add: a consistent column never overflows, a corrupt one must not trap.
            return of_int(static_cast<std::int64_t>(
                static_cast<std::uint64_t>(c.base) +
                static_cast<std::uint64_t>(static_cast<std::int64_t>(c.deltas[doc]))));
          }
        }
        return std::nullopt;
      },
      column.v);
}

double decay_sort_value(const DecayExpr& expr, std::uint32_t doc,
                        std::span<const index::DocColumn> columns) {
  // The field id is used directly as an index, so the columns must stand in schema field order.
  if (expr.field_id >= columns.size()) return decay_value(expr, std::nullopt);
  return decay_value(expr, doc_column_decay_input(columns[expr.field_id], doc));
}

double decay_sort_value(const DecayExpr& expr, std::uint32_t doc, const index::SortColumn& column) {
  const auto n = sort_column_number(column, doc);
  return decay_value(expr, n ? std::optional<std::int64_t>(n->as_i64()) : std::nullopt);
}

}  // namespace halvex::search
