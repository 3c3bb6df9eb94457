// Literal typing and printing of filter values.
#include "filter/filter_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace halvex::filter {
namespace {

// Turns literal texts into typed values and prints them back. FilterValue::from_text tries the
// narrowest reading first (Bool, Int, Float) and falls back to Str, so each reader must refuse a
// text it cannot take whole. The integer reader refuses on overflow, which lets the same digits go
// on to the float reader. Printing runs through to_text, with float_to_text for doubles.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lowers only `a`, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Leading zeros and a plus sign are accepted ("+007" gives 7); an empty text or a lone sign is
// not.
std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Accumulate negatively so that the smallest 64-bit integer fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds toward
    // zero, which gives the lowest `acc` that still fits: at -922337203685477580 a next digit 8
    // reaches exactly kMin, while 9 is refused.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  // The smallest integer has no positive counterpart, so 9223372036854775808 without a minus is
  // refused here and from_text makes it a Float.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

// Decimal number grammar: (digits | digits '.' digits? | '.' digits) (('e'|'E') sign? digits)?
bool is_decimal_number(std::string_view s) {
  // No leading sign is allowed, because parse_float_text has already taken one off; this is what
  // refuses "--5", whose second minus std::from_chars would accept.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double magnitude = 0.0;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (iequals(body, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_number(body)) {
    // std::from_chars does not accept a leading plus, one reason the sign is removed first and
    // applied at the end.
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity and underflow as zero (or a subnormal).
      const std::string copy(body);
      // std::from_chars leaves `magnitude` unchanged when out of range, so std::strtod supplies
      // the value; it needs the terminated copy because a string_view may not end in a null
      // character.
      magnitude = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

std::string float_to_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation of the largest doubles needs 309 digits, of the smallest about 330.
  char buf[400];
  // Without a precision argument, std::to_chars writes the fewest digits that read back exactly.
  // It adds no terminator, so the string is built up to `ptr`.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, ptr);
}

FilterValue FilterValue::from_text(std::string_view text) {
  if (text == "true") return boolean(true);
  if (text == "false") return boolean(false);
  // Must come before the float reader, which would also accept "42". So "42" is an Int, while
  // "42.0" and "1e3" are Floats.
  if (auto i = parse_int_text(text)) return integer(*i);
  if (auto f = parse_float_text(text)) return floating(*f);
  return str(std::string(text));
}

// The type is lost in the text: Str "5", Int 5 and Float 5.0 all give "5".
std::string FilterValue::to_text() const {
  struct Visitor {
    std::string operator()(const Str& s) const { return s; }
    std::string operator()(Int i) const { return std::to_string(i); }
    std::string operator()(Float f) const { return float_to_text(f); }
    std::string operator()(Bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace halvex::filter
