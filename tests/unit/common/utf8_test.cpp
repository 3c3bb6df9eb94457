#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace halvex::common {
namespace {

TEST(Utf8, ValidationAndLossyTable) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + kR + "b"},
      {"\xC0\xAF", false, kR + kR},                    // overlong
      {"\xED\xA0\x80", false, kR + kR + kR},           // surrogate
      {"\xF4\x90\x80\x80", false, kR + kR + kR + kR},  // past U+10FFFF
      {"\xE2\x82"
       "A",
       false, kR + "A"},  // truncated sequence is one replacement
      {"x\xF0\x9F\x98", false, "x" + kR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// Long ASCII runs are checked a word at a time: a bad or multi-byte sequence must be seen at
// every offset around the word boundaries, and a sequence cut by the end of the text too.
TEST(Utf8, SequencesAtEveryOffsetInAsciiRuns) {
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string head(at, 'a');
    const std::string tail(20 - at, 'b');
    EXPECT_TRUE(is_valid_utf8(head + "\xC3\xA9" + tail)) << at;
    EXPECT_TRUE(is_valid_utf8(head + "\xF0\x9F\x98\x80" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(head + "\xFF" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(head + "\xC0\xAF" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(head + "\xE2\x82")) << at;
  }
}

}  // namespace
}  // namespace halvex::common
