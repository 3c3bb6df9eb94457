// PostingCursor against the rank-based lookup, on postings of every container kind.
#include "search/posting_cursor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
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
  // Block 0 advances by 1 to 300 documents at a time, about 150 on average, so it gets some 435
  // documents. That is far below the 4096 up to which Roaring keeps an array container.
  for (std::uint32_t d = 0; d < 65536; d += 1 + rng() % 300) pairs.emplace_back(d, freq(rng));
  // One document in three is kept, about 21800 in this block, which is past the 4096 limit and
  // therefore stored as a bitset.
  for (std::uint32_t d = 65536; d < 2 * 65536; ++d) {
    if (rng() % 3 == 0) pairs.emplace_back(d, freq(rng));
  }
  // Blocks 2 and 3 get nothing. Block 4 gets 1000 consecutive documents from each multiple of
  // 5000. The last run starts at offset 65000 and ends at 65999, so its final 464 documents fall
  // into block 5 and one run crosses a container boundary.
  for (std::uint32_t d = 4 * 65536; d < 5 * 65536; d += 5000) {
    for (std::uint32_t k = 0; k < 1000; ++k) pairs.emplace_back(d + k, freq(rng));
  }
  index::TermPostings p = index::TermPostings::from_pairs(std::move(pairs));
  if (runs) p.docs.runOptimize();
  return p;
}

// The result is strictly ascending, with gaps of 1 to step. Step 1 makes both remainders 0 and so
// yields every document from 0 to 393215, which also asks for documents past the posting's last
// one.
std::vector<std::uint32_t> random_queries(std::mt19937& rng, std::uint32_t step) {
  std::vector<std::uint32_t> docs;
  for (std::uint32_t d = rng() % step; d < 6 * 65536; d += 1 + rng() % step) docs.push_back(d);
  return docs;
}

TEST(PostingCursor, AgreesWithRankLookupOnEveryContainerKind) {
  // The seed differs on each run. SCOPED_TRACE prints it with a failure, and putting that value
  // here replays the same postings and queries.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (const bool runs : {false, true}) {
    const index::TermPostings posting = random_posting(rng, runs);
    // Mapped frequencies: the same values as little-endian byte pairs.
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < posting.freqs.size(); ++k) {
      // Low byte first: a frequency of 0x1234 is stored as 0x34, 0x12. All bytes are appended
      // before the address is taken below, because a growing vector would move its buffer.
      bytes.push_back(static_cast<std::uint8_t>(posting.freqs.at(k) & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(posting.freqs.at(k) >> 8));
    }
    index::TermPostings mapped;
    mapped.docs = posting.docs;
    mapped.freqs.v = index::TermFreqs::Mapped{nullptr, bytes.data(), posting.freqs.size()};

    for (const std::uint32_t step : {1u, 7u, 400u, 20000u}) {
      const std::vector<std::uint32_t> docs = random_queries(rng, step);
      // The cursors are made anew for each step, since each query list starts again near document
      // 0 while the calls on one cursor here only move forward.
      PostingCursor owned{index::PostingRef(&posting)}, from_bytes{index::PostingRef(&mapped)},
          batched{index::PostingRef(&posting)};
      std::vector<std::uint16_t> want;
      for (const std::uint32_t d : docs) {
        // An absent document has no frequency and counts as 0. Stored frequencies start at 1, so a
        // 0 in want can only mean that the posting lacks the document.
        want.push_back(term_frequency(index::PostingRef(&posting), d).value_or(0));
        ASSERT_EQ(owned.tf(d), want.back()) << "doc " << d << " step " << step << " runs " << runs;
        ASSERT_EQ(from_bytes.tf(d), want.back()) << "doc " << d << " step " << step;
      }
      // The same documents in batches of random sizes.
      std::vector<std::uint16_t> got(docs.size());
      for (std::size_t i = 0; i < docs.size();) {
        // Batches hold 1 to 5000 documents, cut to what is left. One cursor serves them all, so
        // the position it carries from one batch to the next is tested too.
        const std::size_t n = std::min<std::size_t>(docs.size() - i, 1 + rng() % 5000);
        batched.tf_many(std::span<const std::uint32_t>(docs).subspan(i, n), got.data() + i);
        i += n;
      }
      ASSERT_EQ(got, want) << "step " << step << " runs " << runs;
    }
  }
}

// mark_many() and set_posting_bits() find the posting's documents and nothing else, on
// every container kind and a short list; mark_many() leaves marks already set.
TEST(PostingCursor, MembershipAndBitsAgreeWithTheBitmap) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // 5 and 64 lie in neighbouring 64-bit words, 65535 and 65536 on either side of a block boundary,
  // and the last document sits in block 4 after a gap of whole blocks.
  std::vector<std::uint32_t> short_docs = {5, 64, 65535, 65536, 4 * 65536 + 3};
  const std::vector<std::uint16_t> short_freqs(short_docs.size(), 1);
  // Kind 0 is the posting as built, kind 1 the same shape after runOptimize, and kind 2 refers
  // straight to the two short arrays, which have to outlive ref.
  for (const int kind : {0, 1, 2}) {
    const index::TermPostings posting = random_posting(rng, kind == 1);
    const index::PostingRef ref =
        kind == 2 ? index::PostingRef(short_docs.data(), short_freqs.data(),
                                      static_cast<std::uint32_t>(short_docs.size()))
                  : index::PostingRef(&posting);
    const Roaring holds = ref.to_bitmap();
    for (const std::uint32_t step : {1u, 7u, 400u, 20000u}) {
      const std::vector<std::uint32_t> docs = random_queries(rng, step);
      std::vector<std::uint8_t> hit(docs.size());
      // Every third mark is set beforehand, whether or not the document is in the posting, so a
      // call that wrote 0 for an absent document would be noticed.
      for (std::size_t j = 0; j < docs.size(); ++j) hit[j] = j % 3 == 0 ? 1 : 0;
      PostingCursor members(ref);
      for (std::size_t i = 0; i < docs.size();) {
        const std::size_t n = std::min<std::size_t>(docs.size() - i, 1 + rng() % 5000);
        members.mark_many(std::span<const std::uint32_t>(docs).subspan(i, n), hit.data() + i);
        i += n;
      }
      for (std::size_t j = 0; j < docs.size(); ++j) {
        // The conditional binds last: 1 is expected when the mark was preset or the bitmap holds
        // the document, and 0 otherwise.
        ASSERT_EQ(hit[j], j % 3 == 0 || holds.contains(docs[j]) ? 1 : 0)
            << "doc " << docs[j] << " step " << step << " kind " << kind;
      }
    }
    // Bits over the whole range, and cut inside a container and inside a word.
    for (const std::size_t num_words :
         {std::size_t{6 * 1024}, std::size_t{4 * 1024 + 40}, std::size_t{1}}) {
      // The extra word is a guard and has to stay 0. 6 * 1024 words cover six blocks, 4 * 1024 +
      // 40 stop 2560 documents into block 4, and a single word covers documents 0 to 63.
      std::vector<std::uint64_t> words(num_words + 1, 0);
      set_posting_bits(ref, words.data(), num_words);
      EXPECT_EQ(words[num_words], 0u) << "kind " << kind;
      for (std::uint32_t d = 0; d < num_words * 64; ++d) {
        ASSERT_EQ((words[d >> 6] >> (d & 63)) & 1, holds.contains(d) ? 1u : 0u)
            << "doc " << d << " kind " << kind << " words " << num_words;
      }
    }
  }
}

TEST(PostingCursor, RepeatedDocumentsNullAndShortFrequencies) {
  index::TermPostings p = index::TermPostings::from_pairs({{3, 2}, {70000, 5}, {70001, 9}});
  PostingCursor c{index::PostingRef(&p)};
  EXPECT_EQ(c.tf(3), 2);
  // Asking for the same document again must give the same answer, so the cursor may not step past
  // a document it has just found.
  EXPECT_EQ(c.tf(3), 2);
  EXPECT_EQ(c.tf(69999), 0);
  EXPECT_EQ(c.tf(70001), 9);
  EXPECT_EQ(c.tf(1u << 31), 0);

  PostingCursor none{index::PostingRef()};
  EXPECT_EQ(none.tf(3), 0);
  const std::vector<std::uint32_t> docs = {3, 70001, 0xFFFFFFFFu};
  // The 7s stand for old contents: tf_many has to write a 0 for each absent document rather than
  // leave the slot alone.
  std::vector<std::uint16_t> out(3, 7);
  none.tf_many(docs, out.data());
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0, 0, 0}));
  PostingCursor batched{index::PostingRef(&p)};
  batched.tf_many(docs, out.data());
  EXPECT_EQ(out, (std::vector<std::uint16_t>{2, 9, 0}));

  // A frequency list shorter than the bitmap reads 0 past its end instead of beyond it.
  std::get<0>(p.freqs.v).resize(2);
  PostingCursor shorter{index::PostingRef(&p)};
  // Document 70000 has rank 1 and still finds its entry among the two left. 70001 has rank 2, just
  // past the end.
  EXPECT_EQ(shorter.tf(70000), 5);
  EXPECT_EQ(shorter.tf(70001), 0);
}

// A compacted field index answers every read of its short lists as the bitmaps did: the
// cursor (one by one and batched), frequency lookups, counts and document sets.
TEST(PostingCursor, ShortListsReadLikeTheirBitmaps) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, index::TermPostings>> terms;
  // Sizes around the short-list limit, documents across 65536-blocks.
  for (const std::uint32_t n : {0u, 1u, 2u, 5u, 31u, 32u, 33u, 200u}) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
    // Documents come unsorted and may repeat, so a posting can hold fewer than n of them. The
    // checks below therefore go by cardinality() and not by n.
    for (std::uint32_t k = 0; k < n; ++k) pairs.emplace_back(rng() % 200000, 1 + rng() % 70000);
    // Adding 1000 gives each name four digits, so the terms are in string order as well as in
    // order of size: t1000, t1001, up to t1200.
    terms.emplace_back("t" + std::to_string(1000 + n), index::TermPostings::from_pairs(pairs));
  }
  const index::FrozenFieldIndex plain =
      index::FrozenFieldIndex::build(terms, std::vector<std::uint32_t>(200000, 1));
  index::FrozenFieldIndex compact = plain;
  compact.compact_short_postings();
  ASSERT_FALSE(compact.slots.empty());
  EXPECT_LT(compact.postings.size(), plain.postings.size());
  EXPECT_EQ(compact, plain);

  for (std::size_t ord = 0; ord < plain.num_terms(); ++ord) {
    const index::PostingRef a = plain.posting(ord);
    const index::PostingRef b = compact.posting(ord);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b.bitmap() == nullptr, a.cardinality() <= index::kShortPostingMax);
    EXPECT_EQ(a.cardinality(), b.cardinality());
    EXPECT_EQ(a.to_bitmap(), b.to_bitmap());
    Roaring sa, sb;
    // Both bitmaps start with a document of their own, which shows whether add_to() adds to its
    // target or replaces it in one form only.
    sa.add(7);
    sb.add(7);
    a.add_to(sa);
    b.add_to(sb);
    EXPECT_EQ(sa, sb);

    std::vector<std::uint32_t> docs = random_queries(rng, 500);
    // Random queries would seldom hit a list of one or two documents, so the posting's own are
    // added. Sorting restores the ascending order, and a document drawn both ways then appears
    // twice in a row.
    for (const std::uint32_t d : a.to_bitmap()) docs.push_back(d);
    std::sort(docs.begin(), docs.end());
    PostingCursor ca(a), cb(b), batched(b);
    std::vector<std::uint16_t> want;
    for (const std::uint32_t d : docs) {
      want.push_back(ca.tf(d));
      ASSERT_EQ(cb.tf(d), want.back()) << "term " << ord << " doc " << d;
      ASSERT_EQ(b.frequency(d).value_or(0), want.back());
    }
    std::vector<std::uint16_t> got(docs.size());
    for (std::size_t i = 0; i < docs.size();) {
      const std::size_t n = std::min<std::size_t>(docs.size() - i, 1 + rng() % 40);
      batched.tf_many(std::span<const std::uint32_t>(docs).subspan(i, n), got.data() + i);
      i += n;
    }
    ASSERT_EQ(got, want) << "term " << ord;
  }
  EXPECT_FALSE(compact.posting(plain.num_terms()));

  // Compacting twice changes nothing.
  index::FrozenFieldIndex again = compact;
  again.compact_short_postings();
  EXPECT_EQ(again.slots, compact.slots);
  EXPECT_EQ(again.short_docs, compact.short_docs);
}

}  // namespace
}  // namespace halvex::search
