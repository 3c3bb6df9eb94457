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

}  // namespace
}  // namespace halvex::common
