// Frame reassembly: frames split anywhere come back whole, refused lengths stop the reader, and
// a declared length reserves memory only as its bytes arrive.
#include "ingest/frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ingest/messages.hpp"

namespace halvex::ingest {
namespace {

std::vector<std::uint8_t> prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(FrameReader, FramesSplitAnywhereComeBackWhole) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint8_t> wire;
  for (std::size_t size : {1u, 3u, 4u, 5u, 100u, 70'000u, 300'000u}) {
    std::vector<std::uint8_t> payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const auto framed = frame(payload);
    wire.insert(wire.end(), framed.begin(), framed.end());
    sent.push_back(std::move(payload));
  }
  FrameReader reader;
  std::vector<std::vector<std::uint8_t>> got;
  std::size_t at = 0;
  while (at < wire.size()) {
    const std::size_t piece = std::min<std::size_t>(wire.size() - at, 1 + rng() % 9000);
    std::size_t used = 0;
    while (used < piece) {
      used += reader.feed({wire.data() + at + used, piece - used});
      if (reader.has_frame()) got.push_back(reader.take());
    }
    at += piece;
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(reader.received(), 0u);
}

TEST(FrameReader, RefusedLengthsStopTheReader) {
  struct Case {
    std::uint32_t length;
    std::string refusal;
  };
  const Case cases[] = {
      {0, "zero-length frame"},
      {(1u << 30) + 1, "frame too large: 1073741825 bytes exceeds 1073741824 byte limit"},
      {0xffffffffu, "frame too large: 4294967295 bytes exceeds 1073741824 byte limit"},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    auto bytes = prefix(c.length);
    bytes.insert(bytes.end(), {1, 2, 3});
    EXPECT_EQ(reader.feed(bytes), 4u) << c.length;
    ASSERT_TRUE(reader.refused()) << c.length;
    EXPECT_EQ(*reader.refused(), c.refusal);
    EXPECT_FALSE(reader.has_frame());
    EXPECT_TRUE(reader.prepare(100).empty());
  }
}

// A prefix of 2^30 followed by a few bytes made the listener allocate and touch 1 GiB per
// connection: the reservation now follows what arrived.
TEST(FrameReader, HugeDeclaredLengthReservesOnlyWhatArrives) {
  FrameReader reader;
  auto bytes = prefix(1u << 30);
  bytes.insert(bytes.end(), {2, 0, 0, 0, 1});
  reader.feed(bytes);
  EXPECT_FALSE(reader.refused());
  EXPECT_EQ(reader.received(), 9u);
  EXPECT_LE(reader.capacity(), 64u * 1024);

  // Fed on in pieces, the reservation stays within twice what arrived plus one step.
  std::vector<std::uint8_t> piece(100'000, 7);
  for (int i = 0; i < 40; ++i) {
    reader.feed(piece);
    EXPECT_LE(reader.capacity(), 2 * reader.received() + 64 * 1024) << i;
  }
  EXPECT_FALSE(reader.has_frame());

  // A prepare hands out at most one step, whatever the length still expected.
  EXPECT_EQ(reader.prepare(SIZE_MAX).size(), FrameReader::kMaxStep);
  reader.commit(0);
  EXPECT_LE(reader.capacity(), 2 * reader.received() + FrameReader::kMaxStep);
}

}  // namespace
}  // namespace halvex::ingest
