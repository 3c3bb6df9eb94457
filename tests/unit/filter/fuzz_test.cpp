// Random texts never crash the parser; every outcome is a tree, no filter or a message.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "filter/parser.hpp"
#include "unit/filter/test_fields.hpp"

namespace halvex::filter {
namespace {

// Feeds parse_filter generated texts and checks that an error carries a message and that a tree
// has a description; a success without a tree passes as it is. random_text strings together pieces
// and raw bytes, while GrammarGen builds nearly valid filters by letting expr and primary call
// each other. The seeds are fixed and a test draws from a single engine, so each text depends on
// the draws before it. The last test uses very long and deeply opened inputs instead of random
// ones.
constexpr const char* kPieces[] = {"a",     "n",        "title", "tags",
                                   "loc",   "variants", "price", "$c",
                                   "$",     ":",        ":=",    ":!=",
                                   ":>",    ":<=",      "(",     ")",
                                   "[",     "]",        ",",     "..",
                                   "&&",    "||",       "&",     "|",
                                   "\"",    "'",        "`",     "ALL",
                                   " ",     "1",        "2.5",   "-3",
                                   "km",    "mi",       "x y",   ".",
                                   "!",     "=",        "*",     "nan",
                                   "1e9",   "\xC3\xA9", "\xFF",  "\xE2\x80\x83",
                                   "color", "size"};

std::string random_text(std::mt19937& rng) {
  std::string text;
  const int n = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < n; ++i) {
    if (rng() % 8 == 0) {
      // The mask gives 0 to 255, so zero bytes and broken UTF-8 sequences reach the parser too.
      text += static_cast<char>(rng() & 0xff);  // any byte at all
    } else {
      text += kPieces[rng() % std::size(kPieces)];
    }
  }
  return text;
}

// A text from the grammar, mostly well-formed, with the occasional random piece.
class GrammarGen {
 public:
  explicit GrammarGen(std::mt19937& rng) : rng_(rng) {}

  std::string expr(int depth) {
    std::string out = primary(depth);
    const int n = pick(3);
    // The comma operator makes sure the joiner is drawn and appended before the next operand. Both
    // joiners can occur in one text without parentheses, which exercises precedence.
    for (int i = 0; i < n; ++i) out += pick(2) ? " && " : " || ", out += primary(depth);
    return noise(out);
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  const char* one(std::initializer_list<const char*> xs) { return xs.begin()[pick(xs.size())]; }

  std::string noise(std::string s) {
    if (pick(10) == 0) s.insert(rng_() % (s.size() + 1), kPieces[rng_() % std::size(kPieces)]);
    // Erasing works on bytes, so it can break a quote pair or an operator; the empty check keeps
    // the modulus from being zero.
    if (pick(10) == 0 && !s.empty()) s.erase(rng_() % s.size(), 1);
    return s;
  }

  std::string value() {
    return one({"1", "2.5", "-7", "red", "\"dark blue\"", "true", "nan", "1e99", "'x'", "007",
                "99999999999999999999", "`ALL`"});
  }

  std::string list() {
    std::string out = "[" + value();
    const int n = pick(3);
    for (int i = 0; i < n; ++i) out += ", " + value();
    return out + "]";
  }

  std::string primary(int depth) {
    // Draws 8 and 9 both reach the default, so two in ten operands are groups. At depth 0 the draw
    // stops at 7, which ends the recursion with expr: expr(4) opens at most four groups inside
    // each other, before noise.
    switch (pick(depth > 0 ? 10 : 8)) {
      case 0:
        return std::string(one({"n", "a", "price", "count", "ints"})) +
               one({":>", ":>=", ":<", ":<="}) + value();
      case 1:
        return std::string(one({"title", "tags", "n", "price", "flag", "x"})) +
               one({":", ":=", ":!="}) + value();
      case 2:
        return std::string(one({"tags", "n", "price", "x"})) + one({":", ":=", ":!=", ":=ALL"}) +
               list();
      case 3:
        return std::string(one({"n", "price", "tags"})) + ":[" + value() + ".." + value() + "]";
      case 4:
        // The ending decides the form: a known unit makes a radius, a fourth number a box, and the
        // bare `)` and `ft` endings lead to errors.
        return std::string(one({"loc", "locs"})) + ":(" + value() + ", " + value() + ", " +
               value() + one({" km)", " mi)", ", 4)", ")", " ft)"});
      case 5:
        return "variants:(color:=" + value() + one({" && size:=", " || size:=", " && nope:="}) +
               value() + ")";
      case 6:
        return std::string("$") + one({"c", "products", ""}) + "(" +
               one({"a:=1", "", "x:=\"a b\""}) + ")";
      case 7:
        return std::string(one({"nope", "Title", "ALL"})) + ":=" + value();
      default:
        return "(" + expr(depth - 1) + ")";
    }
  }

  std::mt19937& rng_;
};

TEST(ParseFilterFuzz, GrammarTextsNeverCrash) {
  const testing::TestFields fields;
  const unsigned seed = 977;
  std::mt19937 rng(seed);
  GrammarGen gen(rng);
  int trees = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = gen.expr(4);
    auto parsed = parse_filter(text, fields);
    if (parsed && parsed->has_value()) {
      ++trees;
      EXPECT_FALSE(describe(**parsed).empty());
    } else if (!parsed) {
      EXPECT_FALSE(parsed.error().message.empty()) << "seed " << seed << " text " << text;
    }
  }
  // Guards against a run in which nearly everything is refused and the tree check is hardly
  // reached: more than 5 percent must parse.
  EXPECT_GT(trees, 1000) << "seed " << seed;
}

TEST(ParseFilterFuzz, RandomTextsNeverCrash) {
  const testing::TestFields fields;
  const unsigned seed = 4211;
  std::mt19937 rng(seed);
  int trees = 0;
  for (int i = 0; i < 50000; ++i) {
    const std::string text = random_text(rng);
    auto parsed = parse_filter(text, fields);
    if (parsed) {
      if (parsed->has_value()) {
        ++trees;
        EXPECT_FALSE(describe(**parsed).empty()) << "seed " << seed << " text " << text;
      }
    } else {
      EXPECT_FALSE(parsed.error().message.empty()) << "seed " << seed << " text " << text;
    }
  }
  EXPECT_GT(trees, 10) << "seed " << seed;
}

TEST(ParseFilterFuzz, DeepAndLongInputs) {
  const testing::TestFields fields;
  // Long chains are flat, so they cost no recursion.
  std::string chain = "a:=1";
  // Even i appends `||` and odd i `&&`; since `&&` binds tighter, the root is an Or with And
  // groups below it.
  for (int i = 0; i < 20000; ++i) chain += i % 2 ? " && a:=1" : " || a:=1";
  auto parsed = parse_filter(chain, fields);
  ASSERT_TRUE(parsed && parsed->has_value());
  EXPECT_EQ((*parsed)->kind(), FilterKind::Or);
  // Unbalanced openers of every kind.
  for (const char* opener : {"(", "[", "$c(", "variants:(", "loc:("}) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += opener;
    // Ten thousand openers must end in an error rather than use up the stack.
    EXPECT_FALSE(parse_filter(text, fields).has_value()) << opener;
  }
}

}  // namespace
}  // namespace halvex::filter
