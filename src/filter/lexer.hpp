// Tokens of the filter language and the lexer that produces them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvex::filter {

// In this order; the names appear in parser messages.
enum class FilterTokenKind : std::uint8_t {
  Field,
  Operator,
  Value,
  LParen,
  RParen,
  LBracket,
  RBracket,
  And,
  Or,
  Comma,
  Range,
  AllOf,
  JoinRef,
};

std::string_view token_kind_name(FilterTokenKind kind);

struct FilterToken {
  FilterTokenKind kind = FilterTokenKind::Value;
  bool quoted = false;  // a Value written in quotes
  // The word or operator as written; a quoted text without its quotes; a JOIN name without `$`.
  std::string_view text;
};

// The tokens of one text. Token texts view the lexed text, or `storage` when the text had to
// be repaired, so the list must not outlive the text given to lex_filter.
struct FilterTokens {
  std::vector<FilterToken> tokens;
  std::unique_ptr<std::string> storage;
};

// Splits a filter text into tokens. The text is trimmed of white space first; positions in
// messages are 0-based code point indexes into the trimmed text. Ill-formed UTF-8 reads as
// U+FFFD. An empty list means the text was blank. Token texts are views (see FilterTokens):
// one pass, no allocation per token.
Result<FilterTokens> lex_filter(std::string_view text);

}  // namespace halvex::filter
