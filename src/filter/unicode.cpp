// Character classes via ICU, with ASCII fast paths.
#include "filter/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace halvex::filter::detail {

// Classifies, decodes, checks, encodes and lower-cases UTF-8 text, answering plain ASCII without
// calling ICU. Decoding goes through U8_NEXT, which moves a byte position forward and gives a
// negative value for an ill-formed sequence. The validity check stops at that value, while the
// repairing path turns it into U+FFFD and encodes it again. Nothing here keeps state between
// calls.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// U8_NEXT advances `pos` even on an ill-formed sequence, so a loop calling this always moves on.
// `i` must be below s.size() on entry.
char32_t next_code_point_slow(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? char32_t{0xfffd} : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, pos, static_cast<std::int32_t>(s.size()), c);
    // A real U+FFFD in the input decodes to a positive value and passes; going through
    // next_code_point would make it look the same as an error.
    if (c < 0) return false;
    i = static_cast<std::size_t>(pos);
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
  return out;
}

// Each branch puts the top bits in the lead byte and six bits in each following byte: U+20AC takes
// the third branch and becomes e2 82 ac.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

void append_lowercase(std::string& out, std::string_view word) {
  bool ascii = true;
  for (char ch : word) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : word) out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    return;
  }
  // The sink appends straight to `out`, so its old length is needed to drop partial output if ICU
  // fails; the word then goes in unchanged.
  const std::size_t before = out.size();
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(word.data(), static_cast<int32_t>(word.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    out.resize(before);
    out.append(word);
  }
}

}  // namespace halvex::filter::detail
