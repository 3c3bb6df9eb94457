// Tokens of the filter language and the lexer that produces them.
#pragma once

#include <cstdint>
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
  // The word or operator as written; a quoted text without its quotes; a JOIN name without `$`.
  std::string text;
  bool quoted = false;  // a Value written in quotes
};

// Splits a filter text into tokens. The text is trimmed of white space first; positions in
// messages are 0-based code point indexes into the trimmed text. Ill-formed UTF-8 reads as
// U+FFFD. An empty list means the text was blank.
Result<std::vector<FilterToken>> lex_filter(std::string_view text);

}  // namespace halvex::filter
