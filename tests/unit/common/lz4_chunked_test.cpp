/*
 * Checks that compressing in chunks, with varying chunk sizes and worker counts, still yields a
 * single LZ4 block that the library's own decoder turns back into the input. Inputs are generated
 * from fixed seeds, compressed, then decoded and compared. With one chunk, the result must also
 * equal the library's plain output byte for byte.
 */
#include "common/lz4_chunked.hpp"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace halvex::common {
namespace {

std::vector<std::uint8_t> decompress(const std::vector<std::uint8_t>& block, std::size_t size) {
  // The spare byte lets a block that decodes to one byte too many show up as a longer result, and
  // it gives the decoder a real buffer when the size is 0.
  std::vector<std::uint8_t> out(size + 1);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(out.size()));
  // A negative result means a malformed block or output that does not fit. Two fixed bytes are
  // returned, so the caller's comparison reports the failure.
  if (n < 0) return {0xde, 0xad};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Runs of random bytes, repeated words and zeros, so that chunks start and end inside
// literals, inside matches and between them.
std::vector<std::uint8_t> mixed_input(std::mt19937_64& rng, std::size_t size) {
  static const std::vector<std::string> kWords = {"package ", "library ", "the ", "debian ",
                                                  "utility\n", "a"};
  std::vector<std::uint8_t> out;
  while (out.size() < size) {
    switch (rng() % 3) {
      case 0:
        for (auto n = rng() % 300; n > 0; --n) out.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case 1:
        for (auto n = rng() % 40; n > 0; --n) {
          const std::string& w = kWords[rng() % kWords.size()];
          out.insert(out.end(), w.begin(), w.end());
        }
        break;
      default:
        out.insert(out.end(), rng() % 2000, 0);
    }
  }
  // The last run usually overshoots, so the data is cut to the exact size, possibly in the middle
  // of a word or run.
  out.resize(size);
  return out;
}

TEST(Lz4Chunked, AnyChunkingDecodesToTheInput) {
  std::mt19937_64 rng(20261214);
  // The smallest chunks are too short for LZ4 to place a match in, so they become literals that
  // must be joined across chunks; the largest can exceed the whole input.
  const std::size_t chunk_sizes[] = {1, 5, 12, 13, 16, 255, 270, 1000, 4096, 70000};
  for (int round = 0; round < 300; ++round) {
    // The first 200 rounds stay below 20000 bytes and the last 100 go up to 150000; a size of 0 is
    // possible too.
    const std::size_t size = rng() % (round < 200 ? 20000 : 150000);
    const auto input = mixed_input(rng, size);
    const std::size_t chunk = chunk_sizes[rng() % std::size(chunk_sizes)];
    const std::size_t workers = 1 + rng() % 4;
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(lz4_compress_chunked(input, block, {.chunk_size = chunk, .workers = workers}));
    ASSERT_EQ(decompress(block, size), input) << "size " << size << " chunk " << chunk;
  }
}

TEST(Lz4Chunked, EdgeInputs) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::size_t chunk;
  };
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> random(300000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  // The sizes aim at chunk ends: 65537 bytes in chunks of 65536 leave one byte over, and 5000
  // zeros in chunks of 13 leave 8.
  const Case cases[] = {
      {"empty", {}, 16},
      {"shorter than a chunk", {'a', 'b', 'c'}, 16},
      {"incompressible: literals only in every chunk", random, 4096},
      {"zeros: long matches", std::vector<std::uint8_t>(1 << 20, 0), 65536},
      {"zeros in chunks of 13", std::vector<std::uint8_t>(5000, 0), 13},
      {"last chunk of one byte", std::vector<std::uint8_t>(65537, 'x'), 65536},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> block = {9, 9};  // appended after what is already there
    ASSERT_TRUE(lz4_compress_chunked(c.input, block, {.chunk_size = c.chunk, .workers = 3}))
        << c.name;
    ASSERT_EQ(block[0], 9);
    // A raw LZ4 block has no header to search for, so the two earlier bytes must go before
    // decoding.
    block.erase(block.begin(), block.begin() + 2);
    EXPECT_EQ(decompress(block, c.input.size()), c.input) << c.name;
  }
}

TEST(Lz4Chunked, OneChunkIsPlainLz4) {
  std::mt19937_64 rng(3);
  const auto input = mixed_input(rng, 100000);
  std::vector<std::uint8_t> block;
  ASSERT_TRUE(lz4_compress_chunked(input, block, {.chunk_size = input.size()}));
  // A buffer of LZ4_compressBound bytes is enough for any input of that length, so the reference
  // compression cannot run out of room.
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(LZ4_compressBound(100000)));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                     reinterpret_cast<char*>(plain.data()), 100000,
                                     static_cast<int>(plain.size()));
  plain.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(block, plain);
}

}  // namespace
}  // namespace halvex::common
