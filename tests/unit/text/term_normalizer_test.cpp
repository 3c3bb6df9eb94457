/*
 * Tests how text becomes index terms: each token is lower-cased, then replaced by its dictionary
 * root, stemmed or folded to ASCII. Every result pairs the final term with the lower-cased token.
 * The helper analyze drains a TermStream over the tokens, and analyze_word has to give the same
 * term for a single query word. Dictionaries live in the shared registry behind
 * stemming_registry(), so an imported one outlasts its test.
 */
#include "text/term_normalizer.hpp"

#include <gtest/gtest.h>

#include "stemming/stemming_registry.hpp"

namespace halvex::text {
namespace {

using schema::Language;

std::vector<AnalyzedTerm> analyze(std::string_view text, bool stem,
                                  std::optional<std::string_view> dictionary = std::nullopt,
                                  Language lang = Language::English,
                                  std::u32string_view symbols = U"") {
  // A named local keeps the tokens alive until the stream is drained; their text is a view into
  // the caller's string.
  const auto tokens = tokenize(text, symbols, {});
  TermStream stream(tokens, stem, dictionary, lang);
  std::vector<AnalyzedTerm> out;
  while (auto t = stream.normalize_next_term()) out.push_back(std::move(*t));
  return out;
}

using Terms = std::vector<AnalyzedTerm>;

TEST(NormalizeNextTerm, StemFlag) {
  EXPECT_EQ(analyze("Running", true), (Terms{{"run", "running"}}));
  EXPECT_EQ(analyze("Running", false), (Terms{{"running", "running"}}));
}

TEST(NormalizeNextTerm, FoldingKeepsLowercasedToken) {
  EXPECT_EQ(analyze("Café Straße ÆON", false),
            (Terms{{"cafe", "café"}, {"strasse", "straße"}, {"aeon", "æon"}}));
}

TEST(NormalizeNextTerm, DictionaryRootBeatsStemmer) {
  const stemming::WordRoot pairs[] = {{"ran", "run"}, {"mice", "mouse"}};
  stemming::stemming_registry().import_words("normalizer-test", pairs);
  // The root is used as is, even with stem off, and is never stemmed further.
  EXPECT_EQ(analyze("RAN", false, "normalizer-test"), (Terms{{"run", "ran"}}));
  EXPECT_EQ(analyze("Mice", true, "normalizer-test"), (Terms{{"mouse", "mice"}}));
  // A word outside the dictionary is stemmed when stem is on, folded otherwise.
  EXPECT_EQ(analyze("jumping", true, "normalizer-test"), (Terms{{"jump", "jumping"}}));
  EXPECT_EQ(analyze("jumping", false, "normalizer-test"), (Terms{{"jumping", "jumping"}}));
  // A dictionary that does not exist behaves as none.
  EXPECT_EQ(analyze("ran running", true, "no-such-dictionary"),
            (Terms{{"ran", "ran"}, {"run", "running"}}));
}

// A skipped token must not look like the end: analyze stops at the first empty optional, so "two"
// and "three" would be lost.
TEST(NormalizeNextTerm, EmptyFoldIsSkippedAndStreamContinues) {
  // Letters whose transliteration is empty: the Cyrillic soft sign, the kana length mark.
  EXPECT_EQ(analyze("one ь two ー three", false),
            (Terms{{"one", "one"}, {"two", "two"}, {"three", "three"}}));
}

TEST(NormalizeNextTerm, PrivateUseSymbolFoldsToUnknownMarker) {
  // Listing the character as a symbol keeps it inside the token; otherwise it would split the text
  // into "a" and "b".
  EXPECT_EQ(analyze("a\U000F0001b", false, std::nullopt, Language::English, U"\U000F0001"),
            (Terms{{"a[?]b", "a\U000F0001b"}}));
}

TEST(NormalizeNextTerm, LanguageChoosesTheStemmer) {
  EXPECT_EQ(analyze("national", true, std::nullopt, Language::English),
            (Terms{{"nation", "national"}}));
  EXPECT_EQ(analyze("national", true, std::nullopt, Language::French),
            (Terms{{"national", "national"}}));
}

TEST(NormalizeNextTerm, FinalSigmaInLowercasedToken) {
  // The final sigma stays in the lower-cased token, while the folded term has a plain "s".
  EXPECT_EQ(analyze("ΟΔΟΣ", false, std::nullopt, Language::Greek), (Terms{{"odos", "οδος"}}));
}

TEST(NormalizeNextTerm, BufferFormReusesTerm) {
  const auto tokens = tokenize("Alpha Beta", {}, {});
  TermStream stream(tokens, false, std::nullopt, Language::English);
  AnalyzedTerm t;
  ASSERT_TRUE(stream.normalize_next_term(t));
  EXPECT_EQ(t.term, "alpha");
  ASSERT_TRUE(stream.normalize_next_term(t));
  // Both fields must be overwritten, not appended to, since t still holds "alpha" from the first
  // call.
  EXPECT_EQ(t, (AnalyzedTerm{"beta", "beta"}));
  EXPECT_FALSE(stream.normalize_next_term(t));
}

TEST(AnalyzeWord, MatchesTheIndexSide) {
  const stemming::WordRoot pairs[] = {{"ran", "run"}};
  // Imported again so that this case does not depend on the earlier dictionary test having run.
  stemming::stemming_registry().import_words("normalizer-test", pairs);
  for (const char* w : {"Running", "Straße", "RAN", "東京", "ь", "\u0301"}) {
    const auto indexed = analyze(w, true, "normalizer-test");
    const std::string query = analyze_word(w, true, "normalizer-test", Language::English);
    // The soft sign folds to nothing and the lone combining mark forms no token; for both, the
    // query side returns an empty string.
    if (indexed.empty()) {
      EXPECT_EQ(query, "") << w;
    } else {
      // Each sample word is a single token, so its one indexed term can be compared directly.
      ASSERT_EQ(indexed.size(), 1u) << w;
      EXPECT_EQ(query, indexed[0].term) << w;
    }
  }
}

}  // namespace
}  // namespace halvex::text
