// Inflated bytes in blocks: what comes out is what went in, across block boundaries, and what is
// allocated never runs more than one block past what was appended.
#include "services/inflated_blocks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace halvex::services {
namespace {

TEST(InflatedBlocks, KeepsTheBytesAndReservesAtMostOneBlockAhead) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  InflatedBlocks blocks;
  std::vector<std::uint8_t> model;
  std::vector<std::uint8_t> piece;
  while (model.size() < 3 * InflatedBlocks::kBlockBytes + 12345) {
    piece.resize(std::uniform_int_distribution<std::size_t>(0, 300000)(rng));
    for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
    const std::uint64_t total = model.size() + piece.size();
    if (total > blocks.capacity()) {
      blocks.reserve(std::max(total, blocks.capacity() + InflatedBlocks::kBlockBytes));
    }
    blocks.append(piece.data(), piece.size());
    model.insert(model.end(), piece.begin(), piece.end());
    ASSERT_EQ(blocks.size(), model.size());
    ASSERT_LE(blocks.capacity(), model.size() + InflatedBlocks::kBlockBytes);
  }
  const std::vector<std::uint8_t> out = blocks.take();
  EXPECT_EQ(out.size(), out.capacity()) << "one buffer of the exact size";
  EXPECT_EQ(out, model);
  EXPECT_EQ(blocks.size(), 0u);
}

}  // namespace
}  // namespace halvex::services
