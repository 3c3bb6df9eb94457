/*
 * Pins base64 in both directions: known pairs, random round trips, and the exact error for each
 * kind of malformed text. Decoding is strict, so that one byte string has just one accepted
 * spelling.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace halvex::common {
namespace {

TEST(Base64, EncodeDecodeTable) {
  // Plain lengths 0 to 6 cover each remainder modulo 3, hence no, one and two padding characters.
  // Strings with embedded NULs need the explicit length.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string(":0\0\0\0\0\0\0", 8), "OjAAAAAAAAA="},  // empty portable bitmap
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // The order of checks shows in the messages: "Zm9v\n" is reported for its length, not its
  // newline. In "Zh==", h is symbol 33 (100001); two symbols carry 12 bits for one byte, so its
  // low four bits must be zero. A lax decoder would read it as "f", just like "Zg==".
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "Invalid input length 2"},  // padding missing
      {"Zm8", "Invalid input length 3"},
      {"Zg=", "Invalid input length 3"},
      {"Zg===", "Invalid input length 5"},
      {"Zm9v\n", "Invalid input length 5"},
      {"Zm 9", "Invalid byte 32, offset 2"},  // whitespace
      {"Zm9-", "Invalid byte 45, offset 3"},  // URL-safe alphabet
      {"Zm9_", "Invalid byte 95, offset 3"},
      {"Z\xc3\xa9=", "Invalid byte 195, offset 1"},
      {"Zg==Zg==", "Invalid padding"},  // padding inside
      {"=Zg=", "Invalid padding"},
      {"Z===", "Invalid padding"},  // three padding characters
      {"====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1"},  // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2"},
  };
  for (const auto& [text, message] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(Base64, RandomRoundTrip) {
  std::uint32_t seed = std::random_device{}();
  // A failure prints the seed, which is what makes a random case repeatable.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(rng() % 70, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(*base64_decode(text), bytes);
  }
}

}  // namespace
}  // namespace halvex::common
