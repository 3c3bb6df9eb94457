/*
 * Checks a registry that maps words to roots in dictionaries named by an id. Imports merge into
 * what a dictionary already holds, while a replacement discards its old words; lookups then read
 * the result for one word, one dictionary or the list of ids. Most cases build a registry of their
 * own, so they share no state. One runs a reader thread against a stream of imports, and the last
 * goes through the process-wide instance, which is initialised before use.
 */
#include "stemming/stemming_registry.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvex::stemming {
namespace {

TEST(StemmingRegistry, EmptyBeforeAnyImport) {
  StemmingRegistry reg;
  EXPECT_TRUE(reg.dictionary_ids().empty());
  // An unknown id gives no value at all, which differs from a dictionary that exists with no
  // words.
  EXPECT_FALSE(reg.dictionary_words("any"));
  EXPECT_FALSE(reg.lookup_root("any", "ran"));
}

TEST(StemmingRegistry, ImportMergesAndLaterRootWins) {
  StemmingRegistry reg;
  const WordRoot first[] = {{"ran", "run"}};
  const WordRoot second[] = {{"ran", "running"}};
  const WordRoot third[] = {{"mice", "mouse"}};
  reg.import_words("en", first);
  reg.import_words("en", second);
  EXPECT_EQ(reg.lookup_root("en", "ran"), "running");
  reg.import_words("en", third);
  auto dict = reg.dictionary_words("en");
  ASSERT_TRUE(dict);
  // `ran` survives an import that does not mention it, and words come back sorted: `mice` is first
  // though it was added last.
  EXPECT_EQ(*dict, (StemmingDictionary{"en", {{"mice", "mouse"}, {"ran", "running"}}}));
}

TEST(StemmingRegistry, PairsInsideOneImportApplyInOrder) {
  StemmingRegistry reg;
  const WordRoot pairs[] = {{"ran", "run"}, {"ran", "sprint"}};
  reg.import_words("d", pairs);
  EXPECT_EQ(reg.lookup_root("d", "ran"), "sprint");
}

TEST(StemmingRegistry, IdsSortedByBytes) {
  StemmingRegistry reg;
  const WordRoot pair[] = {{"a", "b"}};
  for (const char* id : {"zeta", "alpha", "Zulu", "beta"}) reg.import_words(id, pair);
  // Upper case sorts before lower case in byte order: `Z` is 0x5A and `a` is 0x61.
  EXPECT_EQ(reg.dictionary_ids(), (std::vector<std::string>{"Zulu", "alpha", "beta", "zeta"}));
}

TEST(StemmingRegistry, CaseSensitiveLookups) {
  StemmingRegistry reg;
  const WordRoot pair[] = {{"ran", "run"}};
  reg.import_words("en", pair);
  EXPECT_FALSE(reg.lookup_root("en", "Ran"));
  EXPECT_FALSE(reg.lookup_root("EN", "ran"));
  std::string out = "keep";
  EXPECT_FALSE(reg.lookup_root_into("en", "Ran", out));
  // A miss leaves the caller's buffer as it was.
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(reg.lookup_root_into("en", "ran", out));
  EXPECT_EQ(out, "run");
}

TEST(StemmingRegistry, ReplaceDictionaryDropsOldWords) {
  StemmingRegistry reg;
  const WordRoot old_pairs[] = {{"ran", "run"}, {"mice", "mouse"}};
  const WordRoot new_pairs[] = {{"geese", "goose"}, {"geese", "gander"}};
  const WordRoot other[] = {{"x", "y"}};
  reg.import_words("en", old_pairs);
  reg.import_words("other", other);
  reg.replace_dictionary("en", new_pairs);
  EXPECT_EQ(reg.dictionary_words("en"), (StemmingDictionary{"en", {{"geese", "gander"}}}));
  EXPECT_EQ(reg.lookup_root("other", "x"), "y");
  // An empty list of pairs still creates the dictionary, so its id is listed below.
  reg.replace_dictionary("fresh", {});
  EXPECT_EQ(reg.dictionary_ids(), (std::vector<std::string>{"en", "fresh", "other"}));
}

// Readers during imports see each batch whole: both words of a batch carry the
// same root.
TEST(StemmingRegistry, ReadersNeverSeeHalfAnImport) {
  StemmingRegistry reg;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // The reader may run before the first import, when there is no dictionary yet. After that, a
      // mix of two batches would show as `a` with root 5 beside `b` with root 4.
      auto d = reg.dictionary_words("d");
      if (d && d->words.size() == 2 && d->words[0].second != d->words[1].second) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string root = std::to_string(i);
    const WordRoot batch[] = {{"a", root}, {"b", root}};
    reg.import_words("d", batch);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(StemmingRegistry, ProcessWideInstanceIsShared) {
  init_stemming_registry();
  const WordRoot pair[] = {{"mice", "mouse"}};
  stemming_registry().import_words("registry-test-global", pair);
  auto ids = stemming_dictionary_ids();
  // The instance is shared by the whole process and may hold other ids, so the test looks for its
  // own and does not compare the full list.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "registry-test-global"), ids.end());
  EXPECT_EQ(stemming_dictionary_words("registry-test-global"),
            (StemmingDictionary{"registry-test-global", {{"mice", "mouse"}}}));
}

}  // namespace
}  // namespace halvex::stemming
