// lex_filter: token kinds and texts.
#include "filter/lexer.hpp"

#include <gtest/gtest.h>

namespace halvex::filter {
namespace {

// Lexes each input of a table and compares the whole token sequence with one expected string.
// tokens_of writes a token as its kind, a colon and its text, separates tokens by spaces, and
// turns a failure into `error: ` plus the message, so good and bad inputs share the table. The
// order, kind, text and quoting of the tokens are thus all part of one comparison.
std::string tokens_of(std::string_view text) {
  auto tokens = lex_filter(text);
  if (!tokens) return "error: " + tokens.error().message;
  std::string out;
  for (const FilterToken& t : tokens->tokens) {
    if (!out.empty()) out += ' ';
    out += token_kind_name(t.kind);
    out += ':';
    out += t.text;
    // Quoting shows only through this mark: without it an empty quoted value would print as a bare
    // `Value:`.
    if (t.quoted) out += "(q)";
  }
  return out;
}

TEST(LexFilter, Tokens) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A word's kind follows from its place: in `x:=new york` the word after the operator is a Value
  // and the next one a Field. Error positions count characters, not bytes, from the first one that
  // is not blank: the backtick after `é:=` is at 3 although it is byte 4, and the em space and
  // space before `a & b` are left out of the count.
  const Case cases[] = {
      {"", ""},
      {"price:>10 && (brand:=acme || tags:[red, blue])",
       "Field:price Operator::> Value:10 And:&& LParen:( Field:brand Operator::= Value:acme "
       "Or:|| Field:tags Operator:: LBracket:[ Value:red Comma:, Value:blue RBracket:] "
       "RParen:)"},
      {"a:b:=c:!=d:<e:<=f:>g:>=h",
       "Field:a Operator:: Value:b Operator::= Value:c Operator::!= Value:d Operator::< "
       "Value:e Operator::<= Value:f Operator::> Value:g Operator::>= Value:h"},
      {"n:[10..20]", "Field:n Operator:: LBracket:[ Value:10 Range:.. Value:20 RBracket:]"},
      {"a.b.c:=1.5", "Field:a.b.c Operator::= Value:1.5"},
      {"x:=a. b", "Field:x Operator::= Value:a. Field:b"},
      {"x:=new york", "Field:x Operator::= Value:new Field:york"},
      {"x:=ALL[a] ALL", "Field:x Operator::= AllOf:ALL LBracket:[ Value:a RBracket:] AllOf:ALL"},
      {"x:=all", "Field:x Operator::= Value:all"},
      {"x:=\"a 'b' `c`\"", "Field:x Operator::= Value:a 'b' `c`(q)"},
      {"'x' `y`", "Value:x(q) Value:y(q)"},
      {"x:=\"\"", "Field:x Operator::= Value:(q)"},
      {"x:=\"", "Field:x Operator::= Value:(q)"},
      {"x:=\"   ", "Field:x Operator::= Value:(q)"},
      {"$coll-1_a(x:=1)", "JoinRef:coll-1_a LParen:( Field:x Operator::= Value:1 RParen:)"},
      {"$c.d(", "error: Unexpected character `.` at position 2"},
      {"-5 _x", "Field:-5 Field:_x"},
      {"\xC3\xA9t\xC3\xA9:=\xD9\xA1\xE2\x85\xA0",  // été, Arabic one, Roman numeral one
       "Field:\xC3\xA9t\xC3\xA9 Operator::= Value:\xD9\xA1\xE2\x85\xA0"},
      {"a , b", "Field:a Comma:, Value:b"},
      {"x:!=", "Field:x Operator::!="},
      {"x:!", "error: Unexpected character `!` at position 2"},
      {"x:=1 = 2", "error: Unexpected character `=` at position 5"},
      {"x<1", "error: Unexpected character `<` at position 1"},
      {"\xE2\x80\x83 a & b", "error: Unexpected character `&` at position 2"},
      {"\xF0\x9F\x98\x80 & b", "error: Unexpected character `\xF0\x9F\x98\x80` at position 0"},
      // An unclosed backtick is refused; an unclosed double or single quote runs to the end.
      {"item:=`promo one", "error: Unclosed backtick (`) at position 6"},
      {"x:=`a` && y:=`b", "error: Unclosed backtick (`) at position 13"},
      {"\xC3\xA9:=`", "error: Unclosed backtick (`) at position 3"},
      {"x:=`(a && b)`", "Field:x Operator::= Value:(a && b)(q)"},
      {"x:=\"a `b\"", "Field:x Operator::= Value:a `b(q)"},
      {"x:='a `b", "Field:x Operator::= Value:a `b(q)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_of(c.input), c.expected) << "input: " << c.input;
}

}  // namespace
}  // namespace halvex::filter
