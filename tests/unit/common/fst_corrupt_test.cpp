// Loading damaged FST bytes: refused with an error, or safe to use.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/fst.hpp"

namespace halvex::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rewrites the last four bytes as the CRC-32 of all bytes before them, so a deliberately damaged
// buffer gets past the checksum and reaches the structure checks. Buffers shorter than four bytes
// are left alone, because `b.size() - 4` would wrap around.
void fix_crc(Bytes& b) {
  if (b.size() < 4) return;
  auto crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), b.data(), b.size() - 4));
  std::memcpy(b.data() + b.size() - 4, &crc, 4);
}

// a=1, ab=3, b=2: see the golden bytes in fst_test.cpp.
Bytes small_fst() {
  // The result is 40 bytes: header at 0, nodes at 8 and 11, key count at 20, root address at 28,
  // checksum at 36. The offsets in the table of faults below count on exactly this layout, so
  // other keys or values here would break them.
  FstBuilder b;
  EXPECT_TRUE(b.insert("a", 1));
  EXPECT_TRUE(b.insert("ab", 3));
  EXPECT_TRUE(b.insert("b", 2));
  Fst f = b.finish();
  return Bytes(f.bytes().begin(), f.bytes().end());
}

TEST(FstCorrupt, RefusesStructuralFaults) {
  struct Case {
    const char* name;
    std::size_t at;  // byte to overwrite, or SIZE_MAX for a truncation to `value` bytes
    std::uint8_t value;
    bool keep_crc;
    const char* message;
  };
  // A target is stored as the distance back from its node. The node at 11 reaches the one at 8
  // with the byte 3, so 2 at offset 18 points to 9, inside that node, and 4 points to 7, inside
  // the header. Likewise 12 as root address falls inside the node at 11.
  const Case cases[] = {
      {"bad magic", 0, 'H', false, "invalid fst: bad magic"},
      {"version", 4, 2, false, "invalid fst: unsupported version 2, expected 1"},
      {"reserved header", 6, 1, false, "invalid fst: reserved header bytes are not zero"},
      {"checksum", 10, 0x05, true, "invalid fst: checksum mismatch"},
      {"too short", SIZE_MAX, 27, false, "invalid fst: expected at least 28 bytes, found 27"},
      {"labels out of order", 14, 'c', false,
       "invalid fst: node at offset 11: labels not in increasing order"},
      {"target into a node's middle", 18, 0x02, false,
       "invalid fst: node at offset 11: transition to no node"},
      {"target before the nodes", 18, 0x04, false,
       "invalid fst: node at offset 11: transition to no node"},
      {"reserved node bits", 11, 0x04, false, "invalid fst: node at offset 11: reserved flag bits"},
      {"width above 8", 13, 0x09, false, "invalid fst: node at offset 11: output width above 8"},
      {"count past the end", 12, 0xff, false, "invalid fst: node at offset 11: truncated"},
      {"key count", 20, 4, false, "invalid fst: key count 4 does not match the 3 keys"},
      {"root in a node's middle", 28, 12, false, "invalid fst: root address names no node"},
      {"root is stop with nodes", 28, 0, false,
       "invalid fst: root is the stop node but nodes are stored"},
      {"final output on non-final", 8, 0x21, false,
       "invalid fst: node at offset 8: final output on a non-final node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = small_fst();
    if (c.at == SIZE_MAX) {
      b.resize(c.value);
    } else {
      b[c.at] = c.value;
    }
    if (!c.keep_crc) fix_crc(b);
    auto r = Fst::from_bytes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
}

TEST(FstCorrupt, RefusesDeadEndsAndEmptyRootsWithNodes) {
  // Root (general, one transition to a non-final node without transitions).
  Bytes b = {'h', 'x', 'f', 't', 1, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 'a', 0x01};
  // Appends key count 1 and root address 9 as eight-byte fields, low byte first, then four bytes
  // for fix_crc to fill. The root's target distance of 1 leads to the single byte at 8, where no
  // key could ever end, so the loader must refuse it.
  for (int i = 0; i < 8; ++i) b.push_back(i == 0 ? 1 : 0);
  for (int i = 0; i < 8; ++i) b.push_back(i == 0 ? 9 : 0);
  b.insert(b.end(), 4, 0);
  fix_crc(b);
  auto r = Fst::from_bytes(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid fst: node at offset 9: transition to no node");
}

// Walks everything a map offers, checking the answers agree with each other.
void exercise(const Fst& fst, std::mt19937_64& rng) {
  // Shared nodes let a few bytes describe a great many keys, so the walk is capped to keep each
  // round short.
  constexpr std::size_t kCap = 20000;
  FstStream all = fst.stream();
  std::string prev;
  std::size_t n = 0;
  std::vector<std::string> seen;
  while (n < kCap && all.next()) {
    std::string k(all.key());
    ASSERT_LE(k.size(), fst.max_key_len());
    if (n > 0) {
      ASSERT_LT(prev, k);
    }
    ASSERT_EQ(fst.get(k), all.value());
    if (seen.size() < 64) seen.push_back(k);
    prev = std::move(k);
    ++n;
  }
  // Below the cap the stream ended by itself, so the count is complete and must equal size(). At
  // the cap it may have been cut off.
  if (n < kCap) {
    ASSERT_EQ(n, fst.size());
  }
  // These two also keep `seen` non-empty for a map without keys, where `rng() % seen.size()` would
  // divide by zero.
  seen.push_back("");
  seen.push_back("\xff");
  for (int i = 0; i < 16; ++i) {
    std::string p = seen[rng() % seen.size()];
    p.resize(rng() % (p.size() + 1));
    FstStream s = fst.prefix(p);
    for (int j = 0; j < 200 && s.next(); ++j) ASSERT_TRUE(s.key().starts_with(p));
    const std::string& lo = seen[rng() % seen.size()];
    const std::string& hi = seen[rng() % seen.size()];
    // lo and hi are drawn independently and may be equal or inverted. No key can then pass both
    // assertions, so the range has to be empty.
    FstStream rs = fst.range(FstBound::excluded(lo), FstBound::included(hi));
    for (int j = 0; j < 200 && rs.next(); ++j) {
      ASSERT_GT(rs.key(), lo);
      ASSERT_LE(rs.key(), hi);
    }
    (void)fst.get(p + static_cast<char>(rng()));
  }
}

TEST(FstCorrupt, DamagedBytesAreRefusedOrSafe) {
  // Sources of several shapes: shared suffixes, wide nodes, long chains, big outputs.
  std::vector<Bytes> sources;
  std::mt19937_64 src_rng(99);
  for (int shape = 0; shape < 6; ++shape) {
    std::map<std::string, std::uint64_t> m;
    for (int i = 0; i < 400; ++i) {
      std::string k(src_rng() % (shape == 2 ? 30 : 8), 'a');
      for (char& c : k) c = static_cast<char>(shape == 3 ? src_rng() % 256 : 'a' + src_rng() % 4);
      m[k] = shape == 4 ? src_rng() : src_rng() % 50;
    }
    FstBuilder b;
    for (const auto& [k, v] : m) EXPECT_TRUE(b.insert(k, v));
    Fst f = b.finish();
    sources.emplace_back(f.bytes().begin(), f.bytes().end());
  }
  {
    Fst empty;
    sources.emplace_back(empty.bytes().begin(), empty.bytes().end());
    sources.push_back(small_fst());
  }

  const std::uint64_t base = 0xc0aa0000;
  std::size_t opened = 0;
  for (std::uint64_t round = 0; round < 6000; ++round) {
    const std::uint64_t seed = base + round;
    SCOPED_TRACE("seed=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Bytes b = sources[rng() % sources.size()];
    switch (rng() % 5) {
      case 0:
      case 1:  // flip a few bytes
        // XOR with 1 to 255 is never a no-op, so each step changes its byte, though a second hit
        // on the same byte can undo the first.
        for (int i = 1 + rng() % 4; i > 0; --i) b[rng() % b.size()] ^= 1 + rng() % 255;
        break;
      case 2:  // truncate
        b.resize(rng() % b.size());
        break;
      case 3: {  // overwrite a run with noise
        std::size_t at = rng() % b.size();
        std::size_t len = std::min<std::size_t>(1 + rng() % 16, b.size() - at);
        for (std::size_t i = 0; i < len; ++i) b[at + i] = static_cast<std::uint8_t>(rng());
        break;
      }
      default:  // append noise
        // A later repair overwrites the last four bytes: with two bytes appended, fix_crc replaces
        // both and the last two of the old checksum.
        for (int i = 1 + rng() % 16; i > 0; --i) b.push_back(static_cast<std::uint8_t>(rng()));
    }
    // Mostly repair the checksum, so that the structure checks are what is tested.
    if (rng() % 4 != 0) fix_crc(b);
    auto r = Fst::from_bytes(b);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
      EXPECT_TRUE(r.error().message.starts_with("invalid fst: ")) << r.error().message;
      continue;
    }
    ++opened;
    exercise(*r, rng);
    // An ASSERT inside exercise() returns only from that function, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  // Some damage leaves a well-formed map (an output byte, say): those must be usable.
  EXPECT_GT(opened, 100u);
}

}  // namespace
}  // namespace halvex::common
