// Allow-list parsing (messages included) and prefix matching.
#include "server/ip_allowlist.hpp"

#include <gtest/gtest.h>

namespace halvex::server {
namespace {

PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return PeerAddress::v4({a, b, c, d}, 1234);
}

// The parse result is dereferenced unchecked, so `text` must be a valid IPv6 address.
PeerAddress v6(std::string_view text) {
  PeerAddress p;
  p.v6 = true;
  p.bytes = *parse_ipv6(text);
  p.port = 1234;
  return p;
}

TEST(IpAllowlistTest, ParseErrors) {
  // `message` is the whole expected text. 33 and 129 parse as numbers and then exceed their
  // family's maximum, while 300 already fails as a number. In a list, one bad entry fails the
  // whole setting and the message quotes that entry alone, without the blank before it.
  struct Case {
    const char* setting;
    const char* message;
  } cases[] = {
      {"10.0.0.0/33", "prefix /33 too large for 10.0.0.0/33 (max /32)"},
      {"::/129", "prefix /129 too large for ::/129 (max /128)"},
      {"10.0.0.0/300", "invalid prefix in '10.0.0.0/300': number too large to fit in target type"},
      {"10.0.0.0/", "invalid prefix in '10.0.0.0/': cannot parse integer from empty string"},
      {"10.0.0.0/x", "invalid prefix in '10.0.0.0/x': invalid digit found in string"},
      {"10.0.0.0/-1", "invalid prefix in '10.0.0.0/-1': invalid digit found in string"},
      {"abc", "invalid IP 'abc': invalid IP address syntax"},
      {"/8", "invalid IP in '/8': invalid IP address syntax"},
      {"10.0.0.1, 01.2.3.4", "invalid IP '01.2.3.4': invalid IP address syntax"},
      {"256.1.1.1", "invalid IP '256.1.1.1': invalid IP address syntax"},
      {"[::1]", "invalid IP '[::1]': invalid IP address syntax"},
      {"fe80::1%eth0", "invalid IP 'fe80::1%eth0': invalid IP address syntax"},
      {"1:2:3:4:5:6:7:8:9", "invalid IP '1:2:3:4:5:6:7:8:9': invalid IP address syntax"},
      {"1::2::3", "invalid IP '1::2::3': invalid IP address syntax"},
  };
  for (const Case& c : cases) {
    auto r = parse_allowed_ips(c.setting);
    ASSERT_FALSE(r.has_value()) << c.setting;
    EXPECT_EQ(r.error().message, c.message) << c.setting;
  }
}

TEST(IpAllowlistTest, ParseAccepts) {
  // Blanks around entries are trimmed and the empty middle entry is skipped, which leaves two. An
  // address without a prefix gets the full length of its family: 32 here, 128 for "::1" below.
  auto list = parse_allowed_ips("  10.0.0.0/8 , , 192.168.1.7  ");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].prefix, 8);
  EXPECT_EQ((*list)[1].prefix, 32);
  EXPECT_EQ((*list)[1].bytes[3], 7);

  // A leading plus is accepted, although "/-1" is refused above.
  EXPECT_EQ((*parse_allowed_ips("10.0.0.0/+8"))[0].prefix, 8);
  auto one = *parse_allowed_ips("::1");
  EXPECT_TRUE(one[0].v6);
  EXPECT_EQ(one[0].prefix, 128);
  // A blank setting is a valid empty list, not an error; matching against an empty list admits
  // every peer.
  EXPECT_TRUE(parse_allowed_ips("   ")->empty());
  for (const char* ok : {"::", "1::", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "fe80::1:2",
                         "1:2:3:4:5:6:1.2.3.4", "2001:DB8::/32"}) {
    EXPECT_TRUE(parse_allowed_ips(ok).has_value()) << ok;
  }
}

TEST(IpAllowlistTest, Matching) {
  auto ten = *parse_allowed_ips("10.0.0.0/8");
  EXPECT_TRUE(ip_allowed(ten, v4(10, 1, 2, 3)));
  EXPECT_FALSE(ip_allowed(ten, v4(192, 168, 0, 5)));
  // Bits after the prefix are ignored.
  EXPECT_TRUE(ip_allowed(*parse_allowed_ips("10.1.2.3/8"), v4(10, 200, 0, 1)));
  // A /12 ends inside the second octet, so its top four bits count. 15 is 00001111 and shares 0000
  // with the entry; 16 is 00010000 and does not.
  EXPECT_TRUE(ip_allowed(*parse_allowed_ips("10.0.0.0/12"), v4(10, 15, 0, 1)));
  EXPECT_FALSE(ip_allowed(*parse_allowed_ips("10.0.0.0/12"), v4(10, 16, 0, 1)));

  // A zero prefix compares no address bits, but the family must still agree, so this entry admits
  // no IPv6 peer.
  auto all4 = *parse_allowed_ips("0.0.0.0/0");
  EXPECT_TRUE(ip_allowed(all4, v4(8, 8, 8, 8)));
  EXPECT_FALSE(ip_allowed(all4, v6("::1")));
  EXPECT_TRUE(ip_allowed(*parse_allowed_ips("::/0"), v6("2001:db8::1")));
  // No conversion between families: a mapped IPv4 address meets only IPv6 entries.
  EXPECT_FALSE(ip_allowed(*parse_allowed_ips("127.0.0.1"), v6("::ffff:127.0.0.1")));
  // The 96 bits cover the whole ::ffff: part, so this entry matches mapped IPv4 addresses whatever
  // their last four bytes.
  EXPECT_TRUE(ip_allowed(*parse_allowed_ips("::ffff:0:0/96"), v6("::ffff:127.0.0.1")));
  EXPECT_TRUE(ip_allowed({}, v4(1, 2, 3, 4)));
}

TEST(IpAllowlistTest, PeerText) {
  EXPECT_EQ(v4(127, 0, 0, 1).to_string(), "127.0.0.1:1234");
  EXPECT_EQ(PeerAddress::v4({255, 255, 255, 255}, 65535).to_string(), "255.255.255.255:65535");
  EXPECT_EQ(PeerAddress::v4({0, 0, 0, 0}, 0).to_string(), "0.0.0.0:0");
  // Brackets keep the address's own colons apart from the port's; `ip_string` leaves out both
  // brackets and port.
  EXPECT_EQ(v6("::1").to_string(), "[::1]:1234");
  // Two zero runs of equal length: the first is shortened to "::" and the second is written out.
  EXPECT_EQ(v6("2001:db8:0:0:1:0:0:1").ip_string(), "2001:db8::1:0:0:1");
  EXPECT_EQ(v6("::ffff:10.0.0.1").ip_string(), "::ffff:10.0.0.1");
}

}  // namespace
}  // namespace halvex::server
