// Nesting depth of written JSON text.
#include "common/json_text_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::common {
namespace {

TEST(JsonTextDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"0", 0},
      {R"("[{")", 0},
      {"[]", 1},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      {"[[],[[]],[]]", 3},
      {R"(["]\"[[", []])", 2},  // an escaped quote does not end the string
      {R"(["\\", []])", 2},     // an escaped backslash does not escape the quote
      {"[\n  {\n    \"k\": [\n      1\n    ]\n  }\n]", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text_depth(c.text), c.depth) << c.text;
}

}  // namespace
}  // namespace halvex::common
