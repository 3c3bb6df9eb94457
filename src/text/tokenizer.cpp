// tokenize: a byte-table pass for pure ASCII input and a decoding pass with
// Unicode properties otherwise. Both are single forward walks that keep the
// start of the current run and whether it has seen a letter or digit.
#include "text/tokenizer.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace halvex::text {
namespace {

enum CharClass : std::uint8_t {
  kSeparator = 0,
  kAlnum = 1,   // letter or digit
  kSymbol = 2,  // token character that is not a letter or digit
  kDot = 3,     // full stop: token character only between two ASCII digits
};

using AsciiTable = std::array<std::uint8_t, 128>;

constexpr AsciiTable make_base_table() {
  AsciiTable t{};
  for (int c = 0; c < 128; ++c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    t[c] = alnum ? kAlnum : kSeparator;
  }
  t['.'] = kDot;
  return t;
}

constexpr AsciiTable kBaseTable = make_base_table();

// White space of the ASCII pass: the vertical tab is deliberately not here.
constexpr bool is_ascii_space_no_vt(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The class of every ASCII character given the two lists. `unicode_pass` makes
// the vertical tab white space, as the Unicode pass treats it.
AsciiTable make_table(std::span<const char32_t> symbols, std::span<const char32_t> separators,
                      bool unicode_pass) {
  AsciiTable t = kBaseTable;
  for (char32_t c : symbols) {
    // Rule order: white space and letters or digits win over the symbol list.
    if (c < 128 && t[c] != kAlnum && !is_ascii_space_no_vt(c)) t[c] = kSymbol;
  }
  if (unicode_pass) t[0x0B] = kSeparator;
  for (char32_t c : separators) {
    if (c < 128) t[c] = kSeparator;
  }
  return t;
}

bool lists_are_ascii(std::span<const char32_t> list) {
  for (char32_t c : list) {
    if (c >= 128) return false;
  }
  return true;
}

bool contains(std::span<const char32_t> list, char32_t c) {
  for (char32_t x : list) {
    if (x == c) return true;
  }
  return false;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_alnum(char32_t c) {
  constexpr std::uint32_t kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  const auto uc = static_cast<UChar32>(c);
  return u_isUAlphabetic(uc) || (U_GET_GC_MASK(uc) & kNumeric) != 0;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A full stop counts as a token character only between two ASCII digits of the
// text. Bytes below 0x80 are always whole characters, so bytes are enough here.
bool dot_joins(std::string_view text, std::size_t i) {
  return i > 0 && i + 1 < text.size() && is_ascii_digit(text[i - 1]) && is_ascii_digit(text[i + 1]);
}

class RunCollector {
 public:
  RunCollector(std::string_view text, std::vector<TextToken>& out) : text_(text), out_(out) {}

  void token_char(std::size_t pos, bool alnum) {
    if (start_ == kNone) start_ = pos;
    has_alnum_ |= alnum;
  }
  void separator(std::size_t pos) {
    if (start_ != kNone) close(pos);
  }
  void finish() { separator(text_.size()); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void close(std::size_t end) {
    const std::size_t len = end - start_;
    if (has_alnum_ && len <= kMaxTokenBytes) out_.push_back(TextToken{text_.substr(start_, len)});
    start_ = kNone;
    has_alnum_ = false;
  }

  std::string_view text_;
  std::vector<TextToken>& out_;
  std::size_t start_ = kNone;
  bool has_alnum_ = false;
};

void tokenize_ascii(std::string_view text, const AsciiTable& table, std::vector<TextToken>& out) {
  RunCollector runs(text, out);
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (table[static_cast<unsigned char>(text[i])]) {
      case kAlnum:
        runs.token_char(i, true);
        break;
      case kSymbol:
        runs.token_char(i, false);
        break;
      case kDot:
        if (dot_joins(text, i)) {
          runs.token_char(i, false);
        } else {
          runs.separator(i);
        }
        break;
      default:
        runs.separator(i);
        break;
    }
  }
  runs.finish();
}

void tokenize_unicode(std::string_view text, std::span<const char32_t> symbols,
                      std::span<const char32_t> separators, const AsciiTable& table,
                      std::vector<TextToken>& out) {
  RunCollector runs(text, out);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 128) {
      const std::uint8_t cls = table[c];
      if (cls == kAlnum) {
        runs.token_char(i, true);
      } else if (cls == kSymbol || (cls == kDot && dot_joins(text, i))) {
        runs.token_char(i, false);
      } else {
        runs.separator(i);
      }
      ++i;
      continue;
    }
    const DecodedChar d = decode_utf8(text.substr(i));
    if (d.cp == kReplacementChar && d.len == 1) {
      runs.separator(i);  // invalid byte
    } else if (contains(separators, d.cp) || is_unicode_space(d.cp)) {
      runs.separator(i);
    } else if (is_unicode_alnum(d.cp)) {
      runs.token_char(i, true);
    } else if (contains(symbols, d.cp)) {
      runs.token_char(i, false);
    } else {
      runs.separator(i);
    }
    i += d.len;
  }
  runs.finish();
}

}  // namespace

void tokenize_into(std::string_view text, std::span<const char32_t> symbols_to_index,
                   std::span<const char32_t> token_separators, std::vector<TextToken>& out) {
  out.clear();
  if (text.empty()) return;
  const bool ascii =
      lists_are_ascii(symbols_to_index) && lists_are_ascii(token_separators) && is_ascii(text);
  const AsciiTable table = make_table(symbols_to_index, token_separators, !ascii);
  if (ascii) {
    tokenize_ascii(text, table, out);
  } else {
    tokenize_unicode(text, symbols_to_index, token_separators, table, out);
  }
}

std::vector<TextToken> tokenize(std::string_view text, std::span<const char32_t> symbols_to_index,
                                std::span<const char32_t> token_separators) {
  std::vector<TextToken> out;
  tokenize_into(text, symbols_to_index, token_separators, out);
  return out;
}

}  // namespace halvex::text
