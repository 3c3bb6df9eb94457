// PostingCursor against the rank-based lookup, on postings of every container kind.
#include "search/posting_cursor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "index/inverted_index.hpp"
#include "search/bm25.hpp"

namespace halvex::search {
namespace {

// Documents spread over four 65536-blocks: sparse (array), dense (bitset), long runs (run
// after runOptimize) and an empty block between them.
index::TermPostings random_posting(std::mt19937& rng, bool runs) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
  std::uniform_int_distribution<std::uint64_t> freq(1, 70000);  // saturates above 65535
  for (std::uint32_t d = 0; d < 65536; d += 1 + rng() % 300) pairs.emplace_back(d, freq(rng));
  for (std::uint32_t d = 65536; d < 2 * 65536; ++d) {
    if (rng() % 3 == 0) pairs.emplace_back(d, freq(rng));
  }
  for (std::uint32_t d = 4 * 65536; d < 5 * 65536; d += 5000) {
    for (std::uint32_t k = 0; k < 1000; ++k) pairs.emplace_back(d + k, freq(rng));
  }
  index::TermPostings p = index::TermPostings::from_pairs(std::move(pairs));
  if (runs) p.docs.runOptimize();
  return p;
}

std::vector<std::uint32_t> random_queries(std::mt19937& rng, std::uint32_t step) {
  std::vector<std::uint32_t> docs;
  for (std::uint32_t d = rng() % step; d < 6 * 65536; d += 1 + rng() % step) docs.push_back(d);
  return docs;
}

TEST(PostingCursor, AgreesWithRankLookupOnEveryContainerKind) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (const bool runs : {false, true}) {
    const index::TermPostings posting = random_posting(rng, runs);
    // Mapped frequencies: the same values as little-endian byte pairs.
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < posting.freqs.size(); ++k) {
      bytes.push_back(static_cast<std::uint8_t>(posting.freqs.at(k) & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(posting.freqs.at(k) >> 8));
    }
    index::TermPostings mapped;
    mapped.docs = posting.docs;
    mapped.freqs.v = index::TermFreqs::Mapped{nullptr, bytes.data(), posting.freqs.size()};

    for (const std::uint32_t step : {1u, 7u, 400u, 20000u}) {
      const std::vector<std::uint32_t> docs = random_queries(rng, step);
      PostingCursor owned(&posting), from_bytes(&mapped), batched(&posting);
      std::vector<std::uint16_t> want;
      for (const std::uint32_t d : docs) {
        want.push_back(term_frequency(posting, d).value_or(0));
        ASSERT_EQ(owned.tf(d), want.back()) << "doc " << d << " step " << step << " runs " << runs;
        ASSERT_EQ(from_bytes.tf(d), want.back()) << "doc " << d << " step " << step;
      }
      // The same documents in batches of random sizes.
      std::vector<std::uint16_t> got(docs.size());
      for (std::size_t i = 0; i < docs.size();) {
        const std::size_t n = std::min<std::size_t>(docs.size() - i, 1 + rng() % 5000);
        batched.tf_many(std::span<const std::uint32_t>(docs).subspan(i, n), got.data() + i);
        i += n;
      }
      ASSERT_EQ(got, want) << "step " << step << " runs " << runs;
    }
  }
}

TEST(PostingCursor, RepeatedDocumentsNullAndShortFrequencies) {
  index::TermPostings p = index::TermPostings::from_pairs({{3, 2}, {70000, 5}, {70001, 9}});
  PostingCursor c(&p);
  EXPECT_EQ(c.tf(3), 2);
  EXPECT_EQ(c.tf(3), 2);
  EXPECT_EQ(c.tf(69999), 0);
  EXPECT_EQ(c.tf(70001), 9);
  EXPECT_EQ(c.tf(1u << 31), 0);

  PostingCursor none(nullptr);
  EXPECT_EQ(none.tf(3), 0);
  const std::vector<std::uint32_t> docs = {3, 70001, 0xFFFFFFFFu};
  std::vector<std::uint16_t> out(3, 7);
  none.tf_many(docs, out.data());
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0, 0, 0}));
  PostingCursor batched(&p);
  batched.tf_many(docs, out.data());
  EXPECT_EQ(out, (std::vector<std::uint16_t>{2, 9, 0}));

  // A frequency list shorter than the bitmap reads 0 past its end instead of beyond it.
  std::get<0>(p.freqs.v).resize(2);
  PostingCursor shorter(&p);
  EXPECT_EQ(shorter.tf(70000), 5);
  EXPECT_EQ(shorter.tf(70001), 0);
}

}  // namespace
}  // namespace halvex::search
