/*
 * Pins the exact text of written JSON: number forms, string escapes, key order and layout. Whole
 * outputs are compared with literals, so a single changed byte in the writer fails a test. Values
 * take three routes: free functions that format one number or string, a JsonWriter driven by begin
 * and end calls that must pair up, and write_json with its pretty variant, which walk a
 * boost::json value. The routes differ in key order: the writer keeps the order of the calls,
 * while boost::json objects come out sorted by key bytes.
 */
#include "common/json_write.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdio>
#include <limits>

namespace halvex::common {
namespace {

struct F64Case {
  double value;
  const char* text;
};

TEST(JsonWrite, F64Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The table fixes where the notation changes: 1e-5 is still written in fixed form and 1e-6 is
  // not, 1e15 is fixed and 1e16 is not. Whole numbers in fixed form keep ".0", so 1234.0 does not
  // turn into an integer, and negative zero keeps its sign. JSON has no token for NaN or infinity,
  // hence "null".
  const F64Case cases[] = {
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1.5e-7, "1.5e-7"},
      {2.5e21, "2.5e+21"},
      {1234.0, "1234.0"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.value), c.text) << c.text;
}

TEST(JsonWrite, F32Forms) {
  struct Case {
    float value;
    const char* text;
  };
  // Floats change notation at other points than doubles: 1e-6f is still fixed and 1e-7f is not,
  // 1e12f is fixed and 1e13f is not. Sharing one pair of limits between both widths would break
  // one of the two tables.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.3f, "0.3"},
      {16777216.0f, "16777216.0"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_f32(c.value), c.text) << c.text;
  // Widened to 64 bits, the same value has its longer 64-bit form.
  EXPECT_EQ(format_json_f64(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_json_f64(static_cast<double>(1e-6f)), "9.999999974752427e-7");
}

TEST(JsonWrite, Integers) {
  JsonWriter w;
  w.begin_array();
  w.u64(0);
  w.u64(std::numeric_limits<std::uint64_t>::max());
  // The smallest int64 has no positive counterpart in its type, so a writer that simply negated it
  // before printing digits would overflow.
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.i64(-1);
  w.end_array();
  EXPECT_EQ(w.str(), "[0,18446744073709551615,-9223372036854775808,-1]");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Only the quote, the backslash and bytes below 0x20 are escaped; the slash, 0x7f and multi-byte
  // UTF-8 pass through unchanged. The control bytes are built with an explicit length of 3,
  // because a plain literal would end at its leading zero byte and test an empty string.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there/slash", R"("tab\there/slash")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9llo \xe6\x9d\xb1 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x9d\xb1 \xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The escaper skips plain bytes sixteen and eight at a time and reads a short end
// as two words: compare it with a byte-wise model for a special byte at every
// offset of strings up to 40 bytes, and for two special bytes at every pair of offsets;
// the writer copies plain strings of up to 16 bytes with overlapping words.
TEST(JsonWrite, StringEscapesAtEveryOffset) {
  // JsonWriter::string is checked beside append_json_string, since both must give the same bytes
  // for the same input.
  auto written = [](std::string_view in) {
    JsonWriter w;
    w.string(in);
    return w.take();
  };
  auto model = [](std::string_view in) {
    std::string out = "\"";
    // The byte must be unsigned: as a signed char, 0x80 would be negative, pass the test for less
    // than 0x20 and be escaped.
    for (unsigned char c : in) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // The values sit on the edges of the escape rule: 0x1f is the last control byte and 0x20 the
  // first plain one, while 0x80 and 0xff have the top bit set, which a signed comparison would
  // mistake for small values.
  const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', '\x20', '\x7f', '\x80', '\xff'};
  ASSERT_EQ(written(""), "\"\"");
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char sp : specials) {
        std::string in(len, 'a');
        in[at] = sp;
        std::string out;
        append_json_string(out, in);
        ASSERT_EQ(out, model(in)) << len << " " << at << " " << int(sp);
        ASSERT_EQ(written(in), model(in)) << len << " " << at << " " << int(sp);
      }
    }
  }
  for (std::size_t len = 2; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (std::size_t second = at + 1; second < len; ++second) {
        std::string in(len, 'a');
        // The two escapes grow by different amounts, one extra byte for the quote and five for
        // 0x01, so a wrong output position after the first shows up at the second.
        in[at] = '"';
        in[second] = '\x01';
        std::string out;
        append_json_string(out, in);
        ASSERT_EQ(out, model(in)) << len << " " << at << " " << second;
        ASSERT_EQ(written(in), model(in)) << len << " " << at << " " << second;
      }
    }
  }
}

TEST(JsonWrite, GenericValuesSortKeysByBytes) {
  // Byte order puts "B" (0x42) before "a" (0x61), "a" before its extension "aa", and the two-byte
  // key starting with 0xc3 after "z". Objects nested in objects or arrays are sorted too; array
  // elements stay in place.
  auto v = boost::json::parse(
      R"({"b":1,"a":{"d":[],"c":{}},"B":null,"\u00e9":true,"z":[{"y":1,"x":2.5}],"aa":"s"})");
  EXPECT_EQ(write_json(v),
            "{\"B\":null,\"a\":{\"c\":{},\"d\":[]},\"aa\":\"s\",\"b\":1,"
            "\"z\":[{\"x\":2.5,\"y\":1}],\"\xc3\xa9\":true}");
  // More members than the on-stack sort buffer holds.
  boost::json::object big;
  // Keys go in from 39 down to 0, so insertion order cannot pass for sorted order. As text, "10"
  // comes before "2", which the first 21 characters of the output show.
  for (int i = 39; i >= 0; --i) big[std::to_string(i)] = i;
  std::string s = write_json(big);
  EXPECT_EQ(s.substr(0, 21), "{\"0\":0,\"1\":1,\"10\":10,");
}

TEST(JsonWrite, NumbersInsideValues) {
  boost::json::object o;
  o["f"] = 1e16;
  o["g"] = 1234.0;
  o["i"] = -5;
  o["n"] = std::nan("");
  o["u"] = std::uint64_t{18446744073709551615u};
  EXPECT_EQ(write_json(o), R"({"f":1e+16,"g":1234.0,"i":-5,"n":null,"u":18446744073709551615})");
}

TEST(JsonWrite, RecordsKeepDeclaredOrder) {
  JsonWriter w;
  w.begin_object();
  w.member_u64("found", 1);
  w.member_f32("vector_distance", 0.1f);
  w.member_f64("avg", 1e-6);
  w.key("hits");
  w.begin_array();
  w.end_array();
  // The record's own members stay in call order, but the embedded value is sorted: {"b":2,"a":1}
  // is written with "a" first.
  w.member_value("document", boost::json::parse(R"({"b":2,"a":1})"));
  w.member_bool("search_cutoff", false);
  w.member_null("n");
  w.member_string("s", "x\ty");
  w.end_object();
  EXPECT_TRUE(w.done());
  EXPECT_EQ(w.take(),
            R"({"found":1,"vector_distance":0.1,"avg":1e-6,"hits":[],"document":{"a":1,"b":2},)"
            R"("search_cutoff":false,"n":null,"s":"x\ty"})");
  // Taking the text also resets the finished state, so done() has to be asked before take().
  EXPECT_FALSE(w.done());
}

TEST(JsonWrite, PrettyLayout) {
  // Each level indents by two spaces, and empty arrays and objects stay on one line as [] and {}.
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  w.member_u64("found", 2);
  w.key("hits");
  w.begin_array();
  w.begin_object();
  w.member_value("document", boost::json::parse(R"({"tags":["x","y"],"id":"1","e":{}})"));
  w.key("highlights");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"found\": 2,\n"
            "  \"hits\": [\n"
            "    {\n"
            "      \"document\": {\n"
            "        \"e\": {},\n"
            "        \"id\": \"1\",\n"
            "        \"tags\": [\n"
            "          \"x\",\n"
            "          \"y\"\n"
            "        ]\n"
            "      },\n"
            "      \"highlights\": []\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(write_json_pretty(boost::json::parse("[]")), "[]");
  EXPECT_EQ(write_json_pretty(boost::json::parse("5")), "5");
}

TEST(JsonWrite, RawValue) {
  JsonWriter c;
  c.begin_array();
  // Raw text keeps its own key order, "z" before "a", unlike a parsed value. The writer still
  // counts it as one element and puts the comma before the 3.
  c.raw_value(R"({"z":1,"a":[2,{}]})");
  c.u64(3);
  c.end_array();
  EXPECT_EQ(c.str(), R"([{"z":1,"a":[2,{}]},3])");

  JsonWriter p(JsonStyle::Pretty);
  p.begin_object();
  p.key("r");
  // Pretty style lays the raw text out again at the current depth. The comma, colon and brace
  // inside the string must not cause line breaks, so the layout has to follow where strings begin
  // and end.
  p.raw_value(R"({"z":"a,b:{","a":[2,[]]})");
  p.end_object();
  EXPECT_EQ(p.str(),
            "{\n"
            "  \"r\": {\n"
            "    \"z\": \"a,b:{\",\n"
            "    \"a\": [\n"
            "      2,\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonWrite, AppendsToExistingBuffer) {
  std::string out = "prefix:";
  write_json(out, boost::json::parse(R"({"b":[1.5],"a":"x"})"));
  EXPECT_EQ(out, R"(prefix:{"a":"x","b":[1.5]})");
}

}  // namespace
}  // namespace halvex::common
