// phrase_matches: contiguous runs of lower-cased words.
#include "filter/phrase_match.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

namespace halvex::filter {
namespace {

// Checks phrase_matches against fixed pairs of text and filter, then uses it as the yardstick for
// PhraseSetMatcher, which must give the same answer as trying its phrases one by one. The table
// pins down what a word is and when a run of words matches, so the set test is only as good as
// that table. The later tests ask one PhraseMatcher about several texts and feed malformed UTF-8
// in as text and as filter.
TEST(PhraseMatches, Table) {
  struct Case {
    const char* text;
    const char* filter;
    bool expected;
  };
  // Words end only at whitespace, so punctuation stays part of them: "New York, NY" holds the word
  // "york,", which the filter "york" does not equal. In "york york city" the run "york city" fails
  // at the first word and must be tried again from the second. A filter with no words matches
  // nothing.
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

TEST(PhraseMatches, SetMatchesAsAnyOfItsPhrases) {
  // Neighbours matter here, since the loop below takes windows of adjacent entries: "new" follows
  // "NEW YORK", and "dark" follows "dark blue", so one phrase is a prefix of the other within a
  // set.
  const std::vector<std::string_view> filters = {"york city",
                                                 "NEW YORK",
                                                 "new",
                                                 "york,",
                                                 "",
                                                 "city hall",
                                                 "\xC3\xA9"
                                                 "cole",
                                                 "kelvin",
                                                 "a b",
                                                 "dark blue",
                                                 "dark",
                                                 " \t ",
                                                 "york york city"};
  const std::vector<std::string_view> texts = {"New York City",
                                               "New York, NY",
                                               "Newark",
                                               "",
                                               "york york city",
                                               "a dark blue car",
                                               "\xC3\x89"
                                               "COLE normale",
                                               "\xE2\x84\xAA"
                                               "elvin scale",
                                               "a\xC2\xA0"
                                               "b",
                                               "city hall"};
  // Every subset of a sliding window of the filters, so that shared first words and empty
  // texts appear together.
  for (std::size_t first = 0; first < filters.size(); ++first) {
    // Starting n at 0 includes the empty set, which must match no text. The bound first + n keeps
    // the window inside the vector: with 13 filters, first = 12 allows only n = 0 and 1.
    for (std::size_t n = 0; first + n <= filters.size() && n <= 4; ++n) {
      // The span views the strings in `filters` without copying them, so that vector has to stay
      // alive and unchanged through the loop.
      const std::span<const std::string_view> set(filters.data() + first, n);
      const PhraseSetMatcher matcher(set);
      for (const std::string_view text : texts) {
        bool any = false;
        // An empty window leaves `any` false, and blank phrases add nothing to it, so they must
        // not make the set match.
        for (const std::string_view f : set) any = any || phrase_matches(text, f);
        // The window's start and length are printed because the text alone would not tell which
        // set of phrases disagreed.
        EXPECT_EQ(matcher.matches(text), any)
            << "text: " << text << " first " << first << " n " << n;
      }
    }
  }
  // Phrases without words count as no phrases at all, so a set made only of them reports itself
  // empty.
  const std::vector<std::string_view> blank = {"", "  "};
  EXPECT_TRUE(PhraseSetMatcher(blank).empty());
  EXPECT_FALSE(PhraseSetMatcher(blank).matches("anything"));
}

TEST(PhraseMatches, MatcherIsReusable) {
  const PhraseMatcher matcher("Dark Blue");
  EXPECT_FALSE(matcher.empty());
  EXPECT_TRUE(matcher.matches("a dark blue car"));
  // Both words occur in the text but in the wrong order, so this fails a matcher that merely looks
  // for each word.
  EXPECT_FALSE(matcher.matches("a blue dark car"));
  EXPECT_TRUE(matcher.matches("DARK BLUE"));
  EXPECT_TRUE(PhraseMatcher("  ").empty());
  EXPECT_FALSE(PhraseMatcher("  ").matches("anything"));
}

TEST(PhraseMatches, IllFormedUtf8DoesNotCrash) {
  // 0xFF can't occur in valid UTF-8, yet the intact word before it must still be found.
  EXPECT_TRUE(phrase_matches("a \xFF b", "a"));
  EXPECT_FALSE(phrase_matches("\xC3", "a"));
  // The filter is a four-byte sequence cut after two bytes; it must not be dropped and leave a
  // match.
  EXPECT_FALSE(phrase_matches("a", "\xF0\x9F"));
}

}  // namespace
}  // namespace halvex::filter
