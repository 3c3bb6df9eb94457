// FilterValue: one typed literal of a filter expression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvex::filter {

struct FilterValue {
  using Str = std::string;
  using Int = std::int64_t;
  using Float = double;
  using Bool = bool;

  std::variant<Str, Int, Float, Bool> value;

  static FilterValue str(std::string text) { return FilterValue{std::move(text)}; }
  static FilterValue integer(std::int64_t v) { return FilterValue{v}; }
  static FilterValue floating(double v) { return FilterValue{v}; }
  static FilterValue boolean(bool v) { return FilterValue{v}; }

  // Types a literal by its text alone: "true"/"false" -> Bool; an optionally signed run of
  // ASCII digits that fits 64 bits -> Int; any other decimal float text (also inf, infinity,
  // nan in any case) -> Float; anything else -> Str.
  static FilterValue from_text(std::string_view text);

  // Str unchanged, Int in decimal, Float in the shortest round-trip form without exponent
  // (2.0 -> "2", inf -> "inf", NaN -> "NaN"), Bool as "true"/"false".
  std::string to_text() const;

  bool is_str() const { return std::holds_alternative<Str>(value); }
  bool is_int() const { return std::holds_alternative<Int>(value); }
  bool is_float() const { return std::holds_alternative<Float>(value); }
  bool is_bool() const { return std::holds_alternative<Bool>(value); }

  bool operator==(const FilterValue&) const = default;
};

// Reads a decimal floating-point text: optional sign, digits with an optional '.' and
// exponent, or inf / infinity / nan in any letter case. Out-of-range values give +-inf or 0.
std::optional<double> parse_float_text(std::string_view text);

// Shortest decimal text that reads back as `v`, never with an exponent.
std::string float_to_text(double v);

}  // namespace halvex::filter
