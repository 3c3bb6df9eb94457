// Decay sort clauses: DecayExpr, its parser and the per-document ordering value.
//
// A decay clause orders documents by how far a numeric field's value lies from an origin;
// the value falls as the distance grows, so a descending clause puts the nearest first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::index {
struct DocColumn;
struct SortColumn;
}  // namespace halvex::index

namespace halvex::search {

enum class DecayFunc : std::uint8_t { Gauss = 0, Linear = 1, Exp = 2, Diff = 3 };

std::string_view decay_func_name(DecayFunc func);  // "gauss", "linear", "exp", "diff"

struct DecayExpr {
  std::int64_t origin = 0;
  std::int64_t scale = 1;  // never 0
  double decay = 0.5;      // within 0.0..1.0; kept, not used by the ordering value
  std::int64_t offset = 0;
  std::uint16_t field_id = 0;
  DecayFunc func = DecayFunc::Gauss;

  bool operator==(const DecayExpr&) const = default;
};

// Parses the field part of a decay sort clause, such as
// "price(func: gauss, origin: 100, scale: 10)", against `schema`: the field must exist and be
// sortable. Errors are ErrorKind::BadRequest with the user-facing message.
Result<DecayExpr> parse_decay_expr(std::string_view text, const schema::Schema& schema);

// The ordering value of a document whose field value is `value` (nullopt: none): 1.0 within
// the offset, else -h² (gauss), max(1 - h/scale, 0) (linear) or -h (exp, diff) with h the
// distance beyond the offset; 0.0 without a value. Never NaN.
double decay_value(const DecayExpr& expr, std::optional<std::int64_t> value);

// The field value a decay reads from a document-store column: Int32 widened, Int64 as is,
// Float64 truncated toward zero (saturating, NaN -> 0); nullopt for other kinds and absent
// documents.
std::optional<std::int64_t> doc_column_decay_input(const index::DocColumn& column,
                                                   std::uint32_t doc);

// The numeric value of a document in a sort column (plain, coded and delta kinds), as the
// column holds it; nullopt for string kinds, missing values and documents past the column.
struct SortNumber {
  bool is_float = false;
  std::int64_t i = 0;
  double f = 0;
  double as_f64() const { return is_float ? f : static_cast<double>(i); }
  std::int64_t as_i64() const;  // truncation toward zero, saturating, NaN -> 0
};
std::optional<SortNumber> sort_column_number(const index::SortColumn& column, std::uint32_t doc);

// decay_value of document `doc` read from `columns[expr.field_id]` (nullopt past the list).
double decay_sort_value(const DecayExpr& expr, std::uint32_t doc,
                        std::span<const index::DocColumn> columns);

// decay_value of document `doc` read from the field's sort column.
double decay_sort_value(const DecayExpr& expr, std::uint32_t doc, const index::SortColumn& column);

}  // namespace halvex::search
