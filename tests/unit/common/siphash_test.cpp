/*
 * Checks the one-shot SipHash functions and the incremental SipHasher against fixed values and
 * against reference_sip, a slower second implementation. The fixed values tie both to known
 * results; the reference then judges random messages, keys and splits that have no listed
 * constant.
 */
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace halvex::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes counting(std::size_t n) {
  Bytes b(n);
  // counting(3) is 00 01 02, the message form that the published vectors use.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// The key 00 01 .. 0f as two little-endian words.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// A second implementation written straight from the definition: pad the message to a
// multiple of eight bytes with the length byte last, then run the rounds word by word.
std::uint64_t reference_sip(const Bytes& msg, int c, int d, std::uint64_t k0, std::uint64_t k1) {
  // b must be 1 to 63, since a shift by 64 is undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                        k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  auto sipround = [&] {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
  };
  Bytes padded = msg;
  while (padded.size() % 8 != 7) padded.push_back(0);
  // The zeros leave one place free in the last word for the length, taken modulo 256. An 8-byte
  // message grows to 15 bytes and then 16, so a full word is followed by another.
  padded.push_back(static_cast<std::uint8_t>(msg.size() & 0xff));
  for (std::size_t w = 0; w < padded.size(); w += 8) {
    std::uint64_t m = 0;
    // Building the word by shifts makes it little-endian on any host.
    for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(padded[w + i]) << (8 * i);
    v[3] ^= m;
    for (int r = 0; r < c; ++r) sipround();
    v[0] ^= m;
  }
  // Marks the end of the message before the d closing rounds.
  v[2] ^= 0xff;
  for (int r = 0; r < d; ++r) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Published SipHash-2-4 outputs for key 00..0f and message 00 01 .. (n-1).
TEST(SipHash, TwoFourPublishedVectors) {
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& [n, expected] : vectors) {
    EXPECT_EQ(siphash24(counting(n), kK0, kK1), expected) << n;
    EXPECT_EQ(reference_sip(counting(n), 2, 4, kK0, kK1), expected) << n;
  }
}

// SipHash-1-3 values fixed once and cross-checked against the straightforward version.
TEST(SipHash, OneThreeFixedValues) {
  struct Case {
    std::string input;
    std::uint64_t k0, k1, expected;
  };
  const Case cases[] = {
      {"", 0, 0, 0xd1fba762150c532cULL},
      {"a", 0, 0, 0x407448d2b89b1813ULL},
      {"books\xff"
       "q=harry\xff",
       0, 0, 0xb89c29c0d5ef797fULL},
      {"0123456789abcdef", kK0, kK1, 0xe393c48ea7bc21efULL},
  };
  for (const auto& c : cases) {
    Bytes b(c.input.begin(), c.input.end());
    std::uint64_t got = siphash13(b, c.k0, c.k1);
    EXPECT_EQ(got, reference_sip(b, 1, 3, c.k0, c.k1));
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(SipHash, AnySplitOfTheInputGivesTheSameHash) {
  std::uint32_t seed = std::random_device{}();
  // The seed changes from run to run, so it is put in the failure output to allow a replay.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    Bytes msg(rng() % 100);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    std::uint64_t k0 = rng(), k1 = static_cast<std::uint64_t>(rng()) << 32 | rng();
    SipHasher h(1, 3, k0, k1);
    std::size_t pos = 0;
    while (pos < msg.size()) {
      // Pieces are 0 to 11 bytes long, so writes may be empty, stay inside an 8-byte word or cross
      // its edge.
      std::size_t len = std::min<std::size_t>(msg.size() - pos, rng() % 12);
      h.write(std::span<const std::uint8_t>(msg.data() + pos, len));
      pos += len;
    }
    ASSERT_EQ(h.finish(), reference_sip(msg, 1, 3, k0, k1));
    ASSERT_EQ(siphash24(msg, k0, k1), reference_sip(msg, 2, 4, k0, k1));
  }
}

TEST(SipHash, HelpersWriteBytesLittleEndian) {
  SipHasher a = siphash13_hasher();
  a.write_u8(0xff);
  a.write_u64_le(0x0102030405060708ULL);
  // The single byte comes first, so the 64-bit value straddles a word boundary. Both sides use
  // their default keys, which must agree.
  Bytes b = {0xff, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(a.finish(), siphash13(b));
}

}  // namespace
}  // namespace halvex::common
