// Strict Base64 encoding and decoding.
#include "common/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace halvex::common {
namespace {

// Converts between bytes and Base64 text through one alphabet string. The encoder indexes it
// directly, and the decoder uses a reverse table built from it at compile time, so the two
// directions cannot disagree. The decoder accepts only text that the encoder could have produced
// and reports the rest as InvalidData.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet, "=" among them, keep -1. The second loop stops at 64, so the
// string's terminating NUL stays invalid too.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16 |
                      static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: 0xff gives symbols 63 and 48, so "/w==".
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v =
        static_cast<std::uint32_t>(bytes[i]) << 16 | static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return invalid(fmt::format("Invalid input length {}", text.size()));
  std::size_t padding = 0;
  // The length check leaves at least four characters here, so looking two back stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t symbols = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::int8_t v = kTable[c];
    if (v < 0) {
      // Reached by "=" before the stripped padding, as in "A===", where only the last two are
      // stripped.
      if (c == '=') return invalid("Invalid padding");
      return invalid(fmt::format("Invalid byte {}, offset {}", c, i));
    }
    // Old bits fall off the top harmlessly: at most 12 low bits are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits of the last symbol that fall beyond the final byte must be zero, or two
  // different texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "/x==" ends here: symbol 49 leaves the four spare bits 0001, while "/w==" leaves 0000.
    return invalid(fmt::format("Invalid last symbol {}, offset {}",
                               static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
  }
  return out;
}

}  // namespace halvex::common
