#include "text/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::text {
namespace {

std::vector<std::string> words(std::string_view text, std::u32string_view symbols = U"",
                               std::u32string_view separators = U"") {
  std::vector<std::string> out;
  for (const TextToken& t : tokenize(text, symbols, separators)) out.emplace_back(t.text);
  return out;
}

using Words = std::vector<std::string>;

struct Case {
  std::string text;
  std::u32string symbols;
  std::u32string separators;
  Words expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(words(c.text, c.symbols, c.separators), c.expected) << "text: " << c.text;
  }
}

TEST(Tokenize, AsciiRules) {
  run_cases({
      {"", U"", U"", {}},
      {"a", U"", U"", {"a"}},
      {" \t\r\n\f ", U"", U"", {}},
      {"Hello, World!", U"", U"", {"Hello", "World"}},
      {"C++ rocks", U"", U"", {"C", "rocks"}},
      {"C++ rocks", U"+", U"", {"C++", "rocks"}},
      {"foo-bar", U"", U"", {"foo", "bar"}},
      {"foo-bar", U"-", U"", {"foo-bar"}},
      {"foo-bar", U"-", U"-", {"foo", "bar"}},
      {"#!?", U"", U"", {}},
      {"#!?", U"#", U"", {}},
      {"++", U"+", U"", {}},
      {"x ++ y", U"+", U"", {"x", "y"}},
      {"3.14 and 1.2.3.", U"", U"", {"3.14", "and", "1.2.3"}},
      {"1..2", U"", U"", {"1", "2"}},
      {"2.0.1b", U"", U"", {"2.0.1b"}},
      {"end.", U"", U"", {"end"}},
      {".5 5.", U"", U"", {"5", "5"}},
      {"a.b 1.b", U"", U"", {"a", "b", "1", "b"}},
      {"3.14", U"", U".", {"3", "14"}},
      {"a.b", U".", U"", {"a.b"}},
      {"a.b", U".", U".", {"a", "b"}},
      // Listed separators override letters and digits.
      {"banana", U"", U"n", {"ba", "a", "a"}},
      // White space stays a separator even when listed as a symbol.
      {"a b", U" ", U"", {"a", "b"}},
      {"_id_ x", U"_", U"", {"_id_", "x"}},
  });
}

TEST(Tokenize, VerticalTabOnAsciiPath) {
  // The ASCII pass does not treat VT as white space: listed as a symbol it joins.
  run_cases({
      {"a\vb", U"", U"", {"a", "b"}},
      {"a\vb", U"\v", U"", {"a\vb"}},
      // Any non-ASCII character sends the text down the Unicode path, where VT
      // is white space.
      {"a\vb é", U"\v", U"", {"a", "b", "é"}},
      {"a\vb", U"\v\u00e9", U"", {"a", "b"}},
  });
}

TEST(Tokenize, UnicodeRules) {
  run_cases({
      {"naïve café", U"", U"", {"naïve", "café"}},
      {"東京 タワー", U"", U"", {"東京", "タワー"}},
      {"東京\u3000タワー", U"", U"", {"東京", "タワー"}},
      {"a\u00a0b\u2003c\u2028d\u0085e", U"", U"", {"a", "b", "c", "d", "e"}},
      {"Ⅻ ² ١٢٣", U"", U"", {"Ⅻ", "²", "١٢٣"}},
      {"über—alles", U"", U"", {"über", "alles"}},
      {"über—alles", U"—", U"", {"über—alles"}},
      {"a·b é", U"", U"·", {"a", "b", "é"}},
      {"aéb", U"", U"é", {"a", "b"}},
      {"3.14 é", U"", U"", {"3.14", "é"}},
      {"٣.٤ é", U"", U"", {"٣", "٤", "é"}},          // the full-stop rule wants ASCII digits
      {"\u00e9\u0301", U"", U"", {"\u00e9"}},        // a non-alphabetic mark separates
      {"\u0915\u093F", U"", U"", {"\u0915\u093F"}},  // an alphabetic vowel sign joins
      {"x\U000F0000y é", U"", U"", {"x", "y", "é"}},
      {"x\U000F0000y é", U"\U000F0000", U"", {"x\U000F0000y", "é"}},
      {"€€ €5", U"€", U"", {"€5"}},
      {"caf\xC3\xA9\xFF\xFEok", U"", U"", {"café", "ok"}},  // invalid bytes separate
      {"\xE6\x9D", U"", U"", {}},                           // truncated sequence
  });
}

TEST(Tokenize, LengthLimitInBytes) {
  const std::string long300(300, 'a');
  const std::string exact256(256, 'b');
  const std::string over257(257, 'c');
  run_cases({
      {long300, U"", U"", {}},
      {exact256, U"", U"", {exact256}},
      {over257 + " ok", U"", U"", {"ok"}},
  });
  // 128 two-byte letters are 256 bytes; one more is too long.
  std::string e128, e129;
  for (int i = 0; i < 128; ++i) e128 += "é";
  e129 = e128 + "é";
  run_cases({{e128, U"", U"", {e128}}, {e129, U"", U"", {}}});
}

TEST(Tokenize, TokensAreViewsIntoTheInput) {
  const std::string text = "  one, two";
  const auto tokens = tokenize(text, {}, {});
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].start_in(text), 2u);
  EXPECT_EQ(tokens[1].start_in(text), 7u);
  EXPECT_EQ(tokens[1].text.data(), text.data() + 7);
}

TEST(Tokenize, IntoReusesTheVector) {
  std::vector<TextToken> out;
  tokenize_into("a b c d", {}, {}, out);
  ASSERT_EQ(out.size(), 4u);
  const auto* storage = out.data();
  tokenize_into("x y", {}, {}, out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.data(), storage);
}

// The two passes agree on every ASCII text except for the vertical tab: run
// the same text once alone and once with a trailing non-ASCII word.
TEST(Tokenize, AsciiAndUnicodePathsAgree) {
  const std::string alphabet = "ab1.9 -+#\t\n_.";
  std::uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0; i < 12; ++i) {
      seed = seed * 1103515245u + 12345u;
      text.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    const std::u32string symbols = round % 2 ? U"+#" : U"";
    const std::u32string separators = round % 3 ? U"-" : U"";
    Words ascii = words(text, symbols, separators);
    Words unicode = words(text + " é", symbols, separators);
    ASSERT_FALSE(unicode.empty());
    EXPECT_EQ(unicode.back(), "é");
    unicode.pop_back();
    EXPECT_EQ(ascii, unicode) << "seed round " << round << " text '" << text << "'";
  }
}

}  // namespace
}  // namespace halvex::text
