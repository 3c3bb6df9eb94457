#include "stemming/snowball_stemmer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvex::stemming {
namespace {

using schema::Language;

TEST(StemWord, StemsByLanguage) {
  struct Case {
    const char* word;
    Language lang;
    const char* stem;
  };
  const Case cases[] = {
      {"running", Language::English, "run"},
      {"connections", Language::English, "connect"},
      {"run", Language::English, "run"},
      {"", Language::English, ""},
      {"continuellement", Language::French, "continuel"},
      {"häuser", Language::German, "haus"},
      {"corriendo", Language::Spanish, "corr"},
      {"katten", Language::Swedish, "katt"},
      {"kitabı", Language::Turkish, "kitap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stem_word(c.word, c.lang), c.stem) << c.word;
  }
}

TEST(StemWord, EveryLanguageHasAStemmer) {
  // An ASCII word through every stemmer: none may fail or return empty.
  for (int code = 0; code < schema::kLanguageCount; ++code) {
    auto lang = static_cast<Language>(code);
    EXPECT_FALSE(stem_word("stations", lang).empty()) << code;
  }
}

TEST(StemWord, SameWordDiffersAcrossLanguages) {
  EXPECT_EQ(stem_word("national", Language::English), "nation");
  EXPECT_EQ(stem_word("national", Language::French), "national");
}

TEST(StemWord, IntoReplacesBufferContents) {
  std::string out = "leftover text";
  stem_word_into("jumping", Language::English, out);
  EXPECT_EQ(out, "jump");
}

// Many distinct words collide in the per-thread stem cache; a collision must
// never hand out another word's stem.
TEST(StemWord, CacheCollisionsKeepStemsExact) {
  std::vector<std::string> words;
  for (int i = 0; i < 40000; ++i) words.push_back("w" + std::to_string(i) + "ings");
  std::vector<std::string> first;
  for (const auto& w : words) first.push_back(stem_word(w, Language::English));
  for (std::size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(stem_word(words[i], Language::English), first[i]) << words[i];
  }
  EXPECT_EQ(first[7], "w7ing");
  EXPECT_EQ(stem_word("running", Language::English), "run");
  EXPECT_EQ(stem_word("running", Language::Swedish), "running");
}

// Cached stems equal the stemmer's own answer (a fresh thread has an empty cache) on both
// sides of the longest cached length, and for words the cache never holds.
TEST(StemWord, CachedAndUncachedStemsAgree) {
  std::vector<std::string> words;
  for (std::size_t len : {1u, 2u, 29u, 30u, 31u, 32u, 33u, 64u, 65u, 200u}) {
    words.push_back(std::string(len - 1, 'b') + "s");
    if (len > 4) words.push_back(std::string(len - 4, 'r') + "ings");
  }
  words.push_back("nationalizations");
  std::vector<std::string> uncached;
  std::thread([&] {
    for (const auto& w : words) uncached.push_back(stem_word(w, Language::English));
  }).join();
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(stem_word(words[i], Language::English), uncached[i]) << words[i];
    }
  }
  EXPECT_EQ(uncached.back(), "nation");
}

TEST(StemWord, ThreadsUseTheirOwnStemmers) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (stem_word("generously", Language::English) != "generous") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace halvex::stemming
