// White-space trimming and strict number reading for the search's request parsers.
#include "search/sort_parser_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvex::search::detail {
namespace {

// Trims Unicode white space from both ends of request text, reads a whole text as a double or a
// signed 64-bit integer, and prints doubles without an exponent. Trimming decodes one character at
// a time, forwards from the front and then backwards from the end, and asks this predicate about
// each code point. The number readers do not trim, so a blank anywhere in their input gives
// nullopt. Nothing here keeps state, and the trimmed result is a view into the caller's text,
// which must outlive it.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence of 1 to 3 bytes starting at `p` (every white-space
// character fits in 3); returns its length, 0 when it is not one.
std::size_t decode(std::string_view s, std::size_t p, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[p]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  // The bounds test makes a sequence cut off by the end of the text fail instead of reading past
  // it.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if ((b0 & 0xE0) == 0xC0 && cont(p + 1)) {
    // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    c = (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[p + 1]) & 0x3F);
    return 2;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(p + 1) && cont(p + 2)) {
    c = (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[p + 1]) & 0x3F) << 6) |
        (static_cast<unsigned char>(s[p + 2]) & 0x3F);
    return 3;
  }
  // Four-byte leads, stray continuation bytes and cut-off sequences end here, with `c` left as it
  // was.
  return 0;
}

// Start of the character that ends just before `end` (end > 0).
std::size_t char_start_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes; whether the bytes found form one character
  // is left to the caller to check.
  std::size_t p = end - 1;
  while (p > 0 && end - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

// Only `a` is lowered, and only in ASCII, so `b` must be passed in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    const std::size_t len = decode(s, begin, c);
    // A length of 0 must stop the loop, since `begin` would no longer advance; undecodable bytes
    // therefore stay in the result.
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t p = char_start_before(s, end);
    char32_t c = 0;
    // The decoded length must reach exactly to `end`. In "a \x80" the step back lands on the
    // blank, which decodes to 1 byte while 2 are left, so the stray byte and the blank before it
    // are kept.
    if (p < begin || decode(s, p, c) != end - p || !is_white_space(c)) break;
    end = p;
  }
  return s.substr(begin, end - begin);
}

std::optional<double> parse_decimal_f64(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    // The sign is taken off here because from_chars accepts no '+'; it is put back on the result
    // at the end. A second sign, as in "+-5", fails the digit scan.
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point, and an exponent from here on (from_chars would also take
  // "nan(...)" and hex-free words we do not want).
  bool digits = false;
  std::size_t i = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." does not.
  if (!digits) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, exp_digits = true;
    if (!exp_digits) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `v` unchanged when out of range, so strtod decides between overflow and
    // underflow: "1e999" gives infinity, "1e-999" zero. The copy supplies the terminating null
    // that a view lacks.
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);  // HUGE_VAL or 0 with the right sign
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
  std::string_view body = s;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char ch : body) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so the unsigned value cannot wrap: after 1844674407370955161 a
    // digit 5 still fits, a digit 6 does not.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 is valid only with a minus sign. It is returned as the
    // minimum directly, because it has no positive int64 to negate.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string format_shortest_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::array<char, 400> buf{};  // fixed notation of the largest double needs 309 digits
  // Tiny values need the most room: 5e-324 is written with 323 zeros after the point, 326
  // characters in all.
  const auto [ptr, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf.data(), ptr);
}

}  // namespace halvex::search::detail
