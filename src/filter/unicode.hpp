// Character classes and case mapping used by the filter lexer and phrase matching.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvex::filter::detail {

// Unicode White_Space property.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Alphabetic property, or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

char32_t next_code_point_slow(std::string_view s, std::size_t& i);

// Decodes the code point at byte offset i (< s.size()) and advances i past it. An
// ill-formed sequence reads as U+FFFD and advances past its maximal prefix.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) {
    ++i;
    return byte;
  }
  return next_code_point_slow(s, i);
}

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// s with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

// Appends the full Unicode lower-case mapping of word (no locale tailoring).
void append_lowercase(std::string& out, std::string_view word);

}  // namespace halvex::filter::detail
