/*
 * Checks the text functions behind the configuration values, mostly with tables of an input and
 * its expected result: unsigned numbers, comma lists, UTF-8 validity, secret shortening,
 * saturating multiplication and socket addresses. The calls share no state, so the tests can run
 * in any order.
 */
#include "config/value_syntax.hpp"

#include <gtest/gtest.h>

#include "config/socket_address.hpp"

namespace halvex::config {
namespace {

// The whole text has to be digits with at most one leading plus; blanks, separators and a minus
// are refused. Leading zeros do not mean octal, so "007" is 7. A number above the limit is
// rejected, not clamped.
TEST(ValueSyntax, ParseUnsigned) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  };
  const Case cases[] = {
      {"0", 0},
      {"10", 10},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"abc", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.in), c.out) << c.in;
  // The second argument is an inclusive upper limit.
  EXPECT_EQ(parse_unsigned("65535", 65535), 65535u);
  EXPECT_EQ(parse_unsigned("65536", 65535), std::nullopt);
}

TEST(ValueSyntax, SplitList) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  };
  // The number of items is the number of commas plus one, so an empty text gives one empty item.
  // One literal is written in two pieces because the b would otherwise be read as another digit of
  // the hexadecimal escape before it.
  const Case cases[] = {
      {" a , b,,c", {"a", "b", "", "c"}},
      {"", {""}},
      {",", {"", ""}},
      {"x", {"x"}},
      {" 10.0.0.0/8 , 203.0.113.42 ", {"10.0.0.0/8", "203.0.113.42"}},
      {"\ta\n,\xC2\xA0"
       "b\xE3\x80\x80",
       {"a", "b"}},  // tab, NBSP and ideographic space
      {"a b , c", {"a b", "c"}},
      {"\xC3\xA9 ,x", {"\xC3\xA9", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list(c.in), c.out) << c.in;
  EXPECT_EQ(join_list({"a", "", "b"}), "a,,b");
}

TEST(ValueSyntax, Utf8) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  // These two bytes would decode to 2F, the slash, which has a one-byte form.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

// Counts characters, not bytes: of five two-byte letters four are kept, which is eight bytes. A
// five-letter secret shows nothing, while an empty one stays empty.
TEST(ValueSyntax, RedactSecretShowsAtMostFourCharacters) {
  EXPECT_EQ(redact_secret(""), "");
  EXPECT_EQ(redact_secret("short"), "…");
  EXPECT_EQ(redact_secret("hv_0123456789abcdef"), "hv_0…");
  EXPECT_EQ(redact_secret("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9…");
}

TEST(ValueSyntax, SaturatingMul) {
  EXPECT_EQ(saturating_mul(2, 1048576), 2097152u);
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2, 3), UINT64_MAX);
}

TEST(SocketAddress, Parse) {
  struct Case {
    const char* in;
    const char* shown;  // nullptr: rejected
  };
  // The port is required and takes no plus sign, unlike parse_unsigned. IPv6 needs brackets and is
  // printed in its shortened form; its zone has to be a number. Host names are refused, and so is
  // an octet with a leading zero such as "01".
  const Case cases[] = {
      {"0.0.0.0:8108", "0.0.0.0:8108"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:8108", "[::1]:8108"},
      {"[::]:80", "[::]:80"},
      {"[2001:db8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"localhost:8108", nullptr},
      {"example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:-1", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"127.0.0.1:80 ", nullptr},
      {"127.0.0.01:80", nullptr},
      {"256.0.0.1:80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"::1:8108", nullptr},
      {"[::1]", nullptr},
      {"[::1]8108", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[::1%x]:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto addr = parse_socket_address(c.in);
    if (c.shown == nullptr) {
      EXPECT_FALSE(addr.has_value()) << c.in;
    } else {
      ASSERT_TRUE(addr.has_value()) << c.in;
      EXPECT_EQ(addr->to_string(), c.shown);
    }
  }
}

}  // namespace
}  // namespace halvex::config
