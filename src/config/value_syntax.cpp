// Value syntax shared by the configuration layers.
#include "config/value_syntax.hpp"

namespace halvex::config {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One '+' at most is dropped; a second one fails the digit test below, and a lone "+" is caught
  // by the empty check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With max 255 and value 25,
    // digit 5 gives a limit of 25 and passes, while digit 6 gives (255 - 6) / 10 = 24 and is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point at the start of `s` (which is valid UTF-8); returns its byte length.
std::size_t decode_front(std::string_view s, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[0]);
  // The lead byte alone decides the length, which holds only for valid UTF-8; callers have to
  // check the text first. The clamp below keeps reads inside the view.
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (len > s.size()) len = s.size();
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C2 A0 this gives 2, and the loop then makes (2 << 6) | 0x20 = 0xA0, a no-break
  // space.
  cp = len == 1 ? c : (c & (0x7F >> len));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return len;
}

// Trims Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::uint32_t cp = 0;
    const auto len = decode_front(s, cp);
    if (!is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character, so that a
    // multi-byte space is recognised and removed whole.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp = 0;
    decode_front(s.substr(start), cp);
    if (!is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma, find returns npos and substr takes all the rest, so the last piece is added
    // before the loop ends. That is why the result has at least one entry.
    out.emplace_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string join_list(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i];
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    // Starting at C2 excludes C0 and C1, which could only begin overlong two-byte forms; hence the
    // later overlong check covers just lengths 3 and 4.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop, which would otherwise read past the end of a
    // truncated sequence.
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

std::string redact_secret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() <= 8) return "…";
  std::size_t cut = 0;
  int chars = 0;
  // Count characters, not bytes, and never cut inside a UTF-8 sequence.
  while (cut < secret.size() && chars < 4) {
    ++cut;
    while (cut < secret.size() && (static_cast<unsigned char>(secret[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  return std::string(secret.substr(0, cut)) + "…";
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // The builtin of GCC and Clang returns true when the product does not fit in 64 bits.
  if (__builtin_mul_overflow(a, b, &product)) return UINT64_MAX;
  return product;
}

}  // namespace halvex::config
