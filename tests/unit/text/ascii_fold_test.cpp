#include "text/ascii_fold.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "text/case_mapping.hpp"

namespace halvex::text {
namespace {

std::string fold(std::string_view s) {
  std::string out;
  fold_to_ascii(s, out);
  return out;
}

TEST(ToLowercase, FullMappingWithFinalSigma) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Running", "running"}, {"ÆON", "æon"},
      {"ΟΔΟΣ", "οδος"},      // final sigma at the end of the word
      {"ΣΑΣ ΟΣ", "σας ος"},  // and before a space, not at the start
      {"İ", "i\u0307"},      // full mapping: one character becomes two
      {"STRASSE", "strasse"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.in), c.out) << c.in;
}

TEST(FoldToAscii, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Hello WORLD 42", "hello world 42"},
      {"  padded ascii  ", "  padded ascii  "},  // ASCII is only lower-cased
      {"Café", "cafe"},
      {"Straße", "strasse"},
      {"ÆON", "aeon"},
      {"жук", "zhuk"},
      {"Щука", "shchuka"},
      {"€", "EUR"},
      {"5€", "5EUR"},
      {"naïve", "naive"},
      {"Ørsted", "orsted"},
      {"ŁÓDŹ", "lodz"},
      {"οδός", "odos"},
      {"x²", "x2"},
      {"東京", "Dong Jing"},  // capitalised syllables; the trailing space is dropped
      {"東京 x", "Dong Jing x"},
      {"タワー", "tawa"},
      {"e\u0301", "e"},  // a combining mark gives nothing
      {"\u0301\u0308", ""},
      {"a\U000F0000b", "a[?]b"},  // private use: no ASCII form
      {"\xFF"
       "a",
       "[?]a"},      // an invalid byte counts as unknown
      {" é ", "e"},  // the non-ASCII result is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

TEST(FoldToAscii, AppendsToTheBuffer) {
  std::string out = "x:";
  fold_to_ascii("É", out);
  fold_to_ascii("B", out);
  EXPECT_EQ(out, "x:eb");
  // Trimming only touches the appended part.
  out = " ";
  fold_to_ascii("\u0301", out);
  EXPECT_EQ(out, " ");
}

TEST(FoldToAscii, LowercasedVariantSkipsCaseMapping) {
  std::string out;
  fold_lowercased_to_ascii("straße", out);
  EXPECT_EQ(out, "strasse");
}

TEST(FoldToAscii, ConcurrentThreadsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (fold("Ärger über Straßen €") != "arger uber strassen EUR") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Folds racing the background preparation (which compiles the scripts' rules under the same
// lock) give the answers the table gives.
TEST(FoldToAscii, BackgroundPreparationRacesFolds) {
  prepare_ascii_fold_in_background();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      if (fold("漢字") != "Han Zi") ++wrong;
      if (fold("Москва") != "moskva") ++wrong;
      if (fold("café") != "cafe") ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace halvex::text
