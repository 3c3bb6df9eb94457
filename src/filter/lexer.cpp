// Lexer of the filter language: one pass over the text, one code point at a time.
#include "filter/lexer.hpp"

#include <array>
#include <fmt/format.h>

#include "filter/unicode.hpp"

namespace halvex::filter {
namespace {

using detail::is_alphanumeric;
using detail::is_white_space;
using detail::next_code_point;

bool is_name_char(char32_t c) { return c == '_' || c == '-' || is_alphanumeric(c); }

class Lexer {
 public:
  Lexer(std::string_view text, std::size_t begin, std::size_t end)
      : s_(text), i_(begin), end_(end) {}

  Result<std::vector<FilterToken>> run() {
    while (i_ < end_) {
      const std::size_t start = i_;
      const std::size_t start_pos = pos_;
      const char32_t c = advance();
      if (is_white_space(c)) continue;
      switch (c) {
        case '"':
        case '\'':
        case '`':
          quoted(static_cast<char>(c));
          break;
        case '$': {
          std::string name = read_run(false);
          if (name.empty()) {
            return fail(ErrorKind::BadRequest,
                        fmt::format("Expected collection name after `$` at position {}", start_pos));
          }
          push(FilterTokenKind::JoinRef, std::move(name));
          break;
        }
        case '&':
        case '|':
        case '.':
          if (peek() == c) {
            advance();
            const auto kind = c == '&'   ? FilterTokenKind::And
                              : c == '|' ? FilterTokenKind::Or
                                         : FilterTokenKind::Range;
            push(kind, std::string(s_.substr(start, 2)));
          } else {
            return unexpected(start, start_pos);
          }
          break;
        case '(':
          push(FilterTokenKind::LParen, "(");
          break;
        case ')':
          push(FilterTokenKind::RParen, ")");
          break;
        case '[':
          push(FilterTokenKind::LBracket, "[");
          break;
        case ']':
          push(FilterTokenKind::RBracket, "]");
          break;
        case ',':
          push(FilterTokenKind::Comma, ",");
          break;
        case ':':
          push(FilterTokenKind::Operator, read_operator());
          break;
        default:
          if (!is_name_char(c)) return unexpected(start, start_pos);
          i_ = start;
          --pos_;
          word();
          break;
      }
    }
    return std::move(tokens_);
  }

 private:
  char32_t advance() {
    ++pos_;
    return next_code_point(s_, i_);
  }
  // The next code point without consuming it; 0 at the end.
  char32_t peek() const {
    if (i_ >= end_) return 0;
    std::size_t j = i_;
    return next_code_point(s_, j);
  }
  char32_t peek2() const {
    if (i_ >= end_) return 0;
    std::size_t j = i_;
    next_code_point(s_, j);
    if (j >= end_) return 0;
    return next_code_point(s_, j);
  }

  void push(FilterTokenKind kind, std::string text, bool quoted = false) {
    tokens_.push_back(FilterToken{kind, std::move(text), quoted});
  }

  std::unexpected<Error> unexpected(std::size_t start, std::size_t position) const {
    std::size_t j = start;
    next_code_point(s_, j);
    return fail(ErrorKind::BadRequest, fmt::format("Unexpected character `{}` at position {}",
                                                   s_.substr(start, j - start), position));
  }

  // Runs to the next occurrence of the same quote, or to the end of the text.
  void quoted(char quote) {
    const std::size_t begin = i_;
    std::size_t close = s_.find(quote, begin);
    if (close == std::string_view::npos || close >= end_) close = end_;
    while (i_ < close) advance();
    push(FilterTokenKind::Value, std::string(s_.substr(begin, close - begin)), true);
    if (i_ < end_) advance();  // the closing quote
  }

  // Name characters; with dots when `dots` (a dot followed by a dot ends the run).
  std::string read_run(bool dots) {
    const std::size_t begin = i_;
    while (i_ < end_) {
      const char32_t c = peek();
      if (is_name_char(c) || (dots && c == '.' && peek2() != '.')) {
        advance();
      } else {
        break;
      }
    }
    return std::string(s_.substr(begin, i_ - begin));
  }

  void word() {
    std::string text = read_run(true);
    if (text == "ALL") {
      push(FilterTokenKind::AllOf, std::move(text));
      return;
    }
    bool value_position = false;
    if (!tokens_.empty()) {
      const auto prev = tokens_.back().kind;
      value_position = prev == FilterTokenKind::Operator || prev == FilterTokenKind::LBracket ||
                       prev == FilterTokenKind::Comma || prev == FilterTokenKind::Range;
    }
    push(value_position ? FilterTokenKind::Value : FilterTokenKind::Field, std::move(text));
  }

  std::string read_operator() {
    const char32_t c = peek();
    if (c == '!' && peek2() == '=') {
      advance();
      advance();
      return ":!=";
    }
    if (c == '<' || c == '>') {
      advance();
      std::string op = c == '<' ? ":<" : ":>";
      if (peek() == '=') {
        advance();
        op += '=';
      }
      return op;
    }
    if (c == '=') {
      advance();
      return ":=";
    }
    return ":";
  }

  std::string_view s_;
  std::size_t i_;
  std::size_t end_;
  std::size_t pos_ = 0;
  std::vector<FilterToken> tokens_;
};

Result<std::vector<FilterToken>> lex_valid(std::string_view s) {
  // Trim white space at both ends; positions count from the first kept code point.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_white_space(next_code_point(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return std::vector<FilterToken>{};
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

Result<std::vector<FilterToken>> lex_filter(std::string_view text) {
  if (detail::is_valid_utf8(text)) return lex_valid(text);
  const std::string valid = detail::to_valid_utf8(text);
  return lex_valid(valid);
}

}  // namespace halvex::filter
