// Lexer of the filter language: one pass over the bytes, decoding only non-ASCII code
// points. Positions (code point indexes) are computed only for error messages.
#include "filter/lexer.hpp"

#include <fmt/format.h>

#include <array>

#include "filter/unicode.hpp"

namespace halvex::filter {
namespace {

using detail::is_white_space;
using detail::next_code_point;

bool is_ascii_name_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == '-';
}

class Lexer {
 public:
  // s is well-formed UTF-8; [begin, end) is the trimmed text.
  Lexer(std::string_view s, std::size_t begin, std::size_t end)
      : s_(s), begin_(begin), i_(begin), end_(end) {}

  Result<std::vector<FilterToken>> run() {
    // Typical filters hold one token per 2.5 to 4 bytes: one allocation in most cases.
    tokens_.reserve((end_ - i_) / 2 + 4);
    while (i_ < end_) {
      const std::size_t start = i_;
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b >= 0x80) {
        const char32_t c = next_code_point(s_, i_);
        if (is_white_space(c)) continue;
        if (!detail::is_alphanumeric(c)) return unexpected(start);
        i_ = start;
        word();
        continue;
      }
      switch (b) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
          ++i_;
          break;
        case '"':
        case '\'':
          quoted(static_cast<char>(b));
          break;
        case '`':
          // A backquoted value holds what other characters would end (parentheses, `&&`):
          // left open, it would swallow the rest of the filter.
          if (s_.find('`', i_ + 1) >= end_) {
            return fail(ErrorKind::BadRequest,
                        fmt::format("Unclosed backtick (`) at position {}", position(start)));
          }
          quoted('`');
          break;
        case '$': {
          ++i_;
          const std::string_view name = read_run(false);
          if (name.empty()) {
            return fail(
                ErrorKind::BadRequest,
                fmt::format("Expected collection name after `$` at position {}", position(start)));
          }
          push(FilterTokenKind::JoinRef, name);
          break;
        }
        case '&':
        case '|':
        case '.':
          if (i_ + 1 < end_ && static_cast<unsigned char>(s_[i_ + 1]) == b) {
            i_ += 2;
            const auto kind = b == '&'   ? FilterTokenKind::And
                              : b == '|' ? FilterTokenKind::Or
                                         : FilterTokenKind::Range;
            push(kind, s_.substr(start, 2));
          } else {
            return unexpected(start);
          }
          break;
        case '(':
          single(FilterTokenKind::LParen);
          break;
        case ')':
          single(FilterTokenKind::RParen);
          break;
        case '[':
          single(FilterTokenKind::LBracket);
          break;
        case ']':
          single(FilterTokenKind::RBracket);
          break;
        case ',':
          single(FilterTokenKind::Comma);
          break;
        case ':':
          ++i_;
          read_operator();
          push(FilterTokenKind::Operator, s_.substr(start, i_ - start));
          break;
        default:
          if (!is_ascii_name_byte(b)) return unexpected(start);
          word();
          break;
      }
    }
    return std::move(tokens_);
  }

 private:
  unsigned char byte_at(std::size_t j) const {
    return j < end_ ? static_cast<unsigned char>(s_[j]) : 0;
  }

  // Code point index of a byte offset in the trimmed text.
  std::size_t position(std::size_t offset) const {
    std::size_t n = 0;
    for (std::size_t j = begin_; j < offset; ++j) {
      if ((static_cast<unsigned char>(s_[j]) & 0xc0) != 0x80) ++n;
    }
    return n;
  }

  void push(FilterTokenKind kind, std::string_view text, bool quoted = false) {
    tokens_.push_back(FilterToken{kind, quoted, text});
  }
  void single(FilterTokenKind kind) {
    push(kind, s_.substr(i_, 1));
    ++i_;
  }

  std::unexpected<Error> unexpected(std::size_t start) const {
    std::size_t j = start;
    next_code_point(s_, j);
    return fail(ErrorKind::BadRequest, fmt::format("Unexpected character `{}` at position {}",
                                                   s_.substr(start, j - start), position(start)));
  }

  // Runs to the next occurrence of the same quote, or to the end of the text (a backtick is
  // always closed: run() refuses an unclosed one).
  void quoted(char quote) {
    const std::size_t begin = i_ + 1;
    std::size_t close = s_.find(quote, begin);
    if (close == std::string_view::npos || close >= end_) close = end_;
    push(FilterTokenKind::Value, s_.substr(begin, close - begin), true);
    i_ = close < end_ ? close + 1 : end_;
  }

  // Name characters; with dots when `dots` (a dot followed by a dot ends the run).
  std::string_view read_run(bool dots) {
    const std::size_t begin = i_;
    while (i_ < end_) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b < 0x80) {
        if (is_ascii_name_byte(b) || (dots && b == '.' && byte_at(i_ + 1) != '.')) {
          ++i_;
          continue;
        }
        break;
      }
      std::size_t j = i_;
      if (!detail::is_alphanumeric(next_code_point(s_, j))) break;
      i_ = j;
    }
    return s_.substr(begin, i_ - begin);
  }

  void word() {
    const std::string_view text = read_run(true);
    if (text == "ALL") {
      push(FilterTokenKind::AllOf, text);
      return;
    }
    bool value_position = false;
    if (!tokens_.empty()) {
      const auto prev = tokens_.back().kind;
      value_position = prev == FilterTokenKind::Operator || prev == FilterTokenKind::LBracket ||
                       prev == FilterTokenKind::Comma || prev == FilterTokenKind::Range;
    }
    push(value_position ? FilterTokenKind::Value : FilterTokenKind::Field, text);
  }

  // Consumes the characters after `:` that belong to the operator.
  void read_operator() {
    const unsigned char c = byte_at(i_);
    if (c == '!' && byte_at(i_ + 1) == '=') {
      i_ += 2;
    } else if (c == '<' || c == '>') {
      ++i_;
      if (byte_at(i_) == '=') ++i_;
    } else if (c == '=') {
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t begin_;
  std::size_t i_;
  std::size_t end_;
  std::vector<FilterToken> tokens_;
};

Result<std::vector<FilterToken>> lex_valid(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  if (begin == s.size()) return std::vector<FilterToken>{};
  // Trailing white space: step back over whole code points.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(next_code_point(s, j))) break;
    end = start;
  }
  return Lexer(s, begin, end).run();
}

}  // namespace

std::string_view token_kind_name(FilterTokenKind kind) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "Field", "Operator", "Value", "LParen", "RParen", "LBracket", "RBracket",
      "And",   "Or",       "Comma", "Range",  "AllOf",  "JoinRef"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : "?";
}

Result<FilterTokens> lex_filter(std::string_view text) {
  FilterTokens out;
  if (!detail::is_valid_utf8(text)) {
    out.storage = std::make_unique<std::string>(detail::to_valid_utf8(text));
    text = *out.storage;
  }
  auto tokens = lex_valid(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  out.tokens = std::move(*tokens);
  return out;
}

}  // namespace halvex::filter
