/*
 * Checks that languages are found by exact name or short code and that numeric codes convert both
 * ways.
 */
#include "schema/language.hpp"

#include <gtest/gtest.h>

namespace halvex::schema {
namespace {

TEST(Language, FromName) {
  struct Case {
    const char* in;
    std::optional<Language> out;
  };
  // Lookup ignores neither case nor spaces, and a prefix such as "e" or a name with a letter too
  // many finds nothing.
  const Case cases[] = {
      {"en", Language::English}, {"english", Language::English},
      {"tr", Language::Turkish}, {"portuguese", Language::Portuguese},
      {"el", Language::Greek},   {"EN", std::nullopt},
      {"English", std::nullopt}, {" en", std::nullopt},
      {"e", std::nullopt},       {"eng", std::nullopt},
      {"", std::nullopt},        {"portuguesee", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_from_name(c.in), c.out) << c.in;
}

TEST(Language, CodesRoundTrip) {
  // Each code must lead back to the same language through its full name and through its short
  // code, so a language added to one table but not the others fails here.
  for (int i = 0; i < kLanguageCount; ++i) {
    auto lang = language_from_code(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(lang);
    EXPECT_EQ(language_from_name(language_name(*lang)), lang);
    EXPECT_EQ(language_from_name(language_code_string(*lang)), lang);
  }
  EXPECT_FALSE(language_from_code(17));
}

}  // namespace
}  // namespace halvex::schema
