// phrase_matches: contiguous runs of lower-cased words.
#include "filter/phrase_match.hpp"

#include <gtest/gtest.h>

namespace halvex::filter {
namespace {

TEST(PhraseMatches, Table) {
  struct Case {
    const char* text;
    const char* filter;
    bool expected;
  };
  const Case cases[] = {
      {"New York City", "york city", true},
      {"New York City", "new  york", true},
      {"New York City", "NEW YORK CITY", true},
      {"New York City", "city york", false},
      {"New York City", "york,", false},
      {"New York, NY", "york", false},
      {"New York, NY", "york,", true},
      {"New York City", "new city", false},
      {"New York City", "new york city hall", false},
      {"New York City", "", false},
      {"New York City", " \t ", false},
      {"", "new", false},
      {"   ", "new", false},
      {"york york city", "york city", true},
      {"Newark", "new", false},
      {"tab\tand\nnewline", "and newline", true},
      {"a\xC2\xA0"
       "b",
       "a b", true},  // no-break space splits words
      {"a\xE3\x80\x80"
       "b",
       "A B", true},  // ideographic space
      {"\xC3\x89"
       "COLE normale",
       "\xC3\xA9"
       "cole",
       true},  // ÉCOLE / école
      {"STRASSE",
       "stra\xC3\x9F"
       "e",
       false},  // no case folding of ß
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       true},                          // ΟΔΟΣ / οδος
      {"caf\xC3\xA9", "cafe", false},  // no accent folding
      {"running", "run", false},
      {"\xE2\x84\xAA"
       "elvin scale",
       "kelvin", true},  // Kelvin sign lower-cases to k
      {"kelvin",
       "\xE2\x84\xAA"
       "ELVIN",
       true},  // no stemming
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phrase_matches(c.text, c.filter), c.expected)
        << "text: " << c.text << " filter: " << c.filter;
  }
}

TEST(PhraseMatches, MatcherIsReusable) {
  const PhraseMatcher matcher("Dark Blue");
  EXPECT_FALSE(matcher.empty());
  EXPECT_TRUE(matcher.matches("a dark blue car"));
  EXPECT_FALSE(matcher.matches("a blue dark car"));
  EXPECT_TRUE(matcher.matches("DARK BLUE"));
  EXPECT_TRUE(PhraseMatcher("  ").empty());
  EXPECT_FALSE(PhraseMatcher("  ").matches("anything"));
}

TEST(PhraseMatches, IllFormedUtf8DoesNotCrash) {
  EXPECT_TRUE(phrase_matches("a \xFF b", "a"));
  EXPECT_FALSE(phrase_matches("\xC3", "a"));
  EXPECT_FALSE(phrase_matches("a", "\xF0\x9F"));
}

}  // namespace
}  // namespace halvex::filter
