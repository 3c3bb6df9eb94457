// BM25 entries and folds, the bounded best-list, text_match and text_match_info.
#include "search/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "index/inverted_index.hpp"
#include "search/candidates.hpp"
#include "search/hit_assembly.hpp"
#include "search/query_analysis.hpp"
#include "search/synonym_expansion.hpp"
#include "search/top_k.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::search {
namespace {

// Checks ranking from the score of one term in one field up to the numbers a hit reports,
// comparing results with values worked out by hand or with a plainer path over the same data.
// Score entries are laid out term by term, one per field in field order, and the folds, the
// candidate scorer and the match info all read that layout. The best-list orders by higher score,
// then by higher document number, which makes its content exact even with ties. The last tests
// turn to query settings and synonyms, which need no postings.
struct TwoFields {
  // Document 1 is the only one in both lists, with frequency 2 here and 1 in the body, so it tells
  // the match types apart. Documents 0 and 2 are in one field each.
  index::TermPostings title = index::TermPostings::from_pairs({{0, 1}, {1, 2}});
  index::TermPostings body = index::TermPostings::from_pairs({{1, 1}, {2, 3}});
  std::vector<std::uint32_t> lengths = {4, 4, 4};
  // The entries refer to this object's posting lists by address, so it must outlive them. Title
  // comes first, which matters to max_weight.
  std::vector<TermScoreEntry> entries(float title_weight, float body_weight) const {
    return {{lengths, index::PostingRef(&title), 1.5f, 4.0f, title_weight},
            {lengths, index::PostingRef(&body), 1.0f, 4.0f, body_weight}};
  }
};

TEST(Bm25, FoldsByMatchType) {
  const TwoFields t;
  const auto e = t.entries(2.0f, 3.0f);
  // With lengths equal to the average, title1 is 2.0625 and body1 is 1.0. Weighted they give 4.125
  // and 3, so document 1 sums to 7.125 and its maximum is 4.125.
  const float title1 = bm25_term(1.5f, 2.0f, 4.0f, 4.0f);
  const float body1 = bm25_term(1.0f, 1.0f, 4.0f, 4.0f);
  const float body2 = bm25_term(1.0f, 3.0f, 4.0f, 4.0f);
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 2, TextMatchType::SumScore), title1 * 2 + body1 * 3);
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 2, TextMatchType::MaxScore),
                  std::max(title1 * 2, body1 * 3));
  // max_weight: the first field with a score decides.
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 2, TextMatchType::MaxWeight), title1 * 2);
  // Document 2 has no title posting, so the decision passes on to the body although it is the
  // second field.
  EXPECT_FLOAT_EQ(fold_field_scores(2, e, 2, TextMatchType::MaxWeight), body2 * 3);
  // Document 9 is in neither list and lies past the three lengths, and still has to fold to zero.
  EXPECT_FLOAT_EQ(fold_field_scores(9, e, 2, TextMatchType::SumScore), 0.0f);
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 0, TextMatchType::SumScore), 0.0f);
  // idf in f64, stored as f32.
  EXPECT_FLOAT_EQ(bm25_idf(10, 2), static_cast<float>(std::log((10 - 2 + 0.5) / 2.5 + 1)));

  // The buffer and heap paths agree with the per-document fold.
  std::vector<float> buffer(3, 0.0f);
  const std::vector<std::uint32_t> docs = {0, 1, 2};
  // The buffer is indexed by document number, so it needs more slots than the highest number
  // scored: three for documents 0 to 2.
  score_into_buffer(docs, e, 2, TextMatchType::SumScore, buffer);
  for (std::uint32_t d : docs) {
    EXPECT_FLOAT_EQ(buffer[d], fold_field_scores(d, e, 2, TextMatchType::SumScore));
  }
}

TEST(TopK, KeepsBestWithDocumentTieBreak) {
  TopK top(3);
  const float nan = std::nanf("");
  // The list is full after documents 1, 3 and 4. Document 5 is too low, and document 6 ties at 0.5
  // and pushes out document 1, the lowest number of the tie. The NaN must never enter, because it
  // compares false with everything and would break the order.
  for (auto [d, s] : std::vector<std::pair<std::uint32_t, float>>{
           {1, 0.5f}, {2, nan}, {3, 0.9f}, {4, 0.5f}, {5, 0.1f}, {6, 0.5f}}) {
    top.push(d, s);
  }
  const std::vector<ScoredDoc> want = {{3, 0.9f}, {6, 0.5f}, {4, 0.5f}};
  EXPECT_EQ(top.take_sorted(), want);
  // A capacity of zero must accept a push without touching a last element that does not exist.
  TopK none(0);
  none.push(1, 1.0f);
  EXPECT_TRUE(none.take_sorted().empty());
}

// The best-list filled from a candidate set, which passes over documents whose bound is
// below its last score, holds exactly what scoring every candidate keeps: random postings
// (short lists, arrays, bitsets, runs; owned and mapped frequencies), frequencies, lengths,
// weights, ties and match types.
TEST(TopK, SkippingScorerKeepsTheFullPassList) {
  // The seed differs on each run, so the trace prints it: putting that number here replays a
  // failing run.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; ++round) {
    // Up to 150000 documents spread the postings over as many as three Roaring containers of 65536
    // values each.
    const std::uint32_t num_docs = 1 + rng() % 150000;
    const std::size_t num_fields = 1 + rng() % 3;
    const std::size_t num_terms = 1 + rng() % 6;
    // Documents numbered from 2^20 are looked up posting by posting, not in one bitset.
    const std::uint32_t offset = rng() % 4 == 0 ? std::uint32_t{1} << 20 : 0;
    std::vector<std::vector<std::uint32_t>> lengths(num_fields);
    for (auto& l : lengths) {
      // Lengths are indexed by document number, so the unused numbers below the offset need slots
      // too.
      l.assign(offset, 0);
      // Few distinct lengths make equal scores common.
      const std::uint32_t spread = rng() % 3 == 0 ? 1 : 1 + rng() % 60;
      for (std::uint32_t d = 0; d < num_docs; ++d)
        l.push_back(rng() % 8 == 0 ? 0 : 1 + rng() % spread);
    }
    std::vector<index::TermPostings> postings(num_terms * num_fields);
    // Mapped frequencies point into these inner vectors, which therefore have to live until both
    // scorers have run.
    std::vector<std::vector<std::uint8_t>> mapped_bytes;
    mapped_bytes.reserve(postings.size());
    // All short lists share these two arrays. They may reallocate while they grow, so only start
    // offsets are kept here and the pointers are taken once the loop has finished.
    std::vector<std::uint32_t> short_docs;
    std::vector<std::uint16_t> short_freqs;
    // Start and count plus one for each list. The extra one lets an empty short list (1) be told
    // from a list that is not short (0).
    std::vector<std::pair<std::size_t, std::size_t>> short_at(postings.size(), {0, 0});
    for (std::size_t i = 0; i < postings.size(); ++i) {
      // Gaps between documents run from 1 to the step: a step of 1 gives one unbroken run, 3000 a
      // sparse list. A first document past num_docs leaves the list empty.
      const std::uint32_t step = std::vector<std::uint32_t>{1, 2, 7, 90, 3000}[rng() % 5];
      const std::uint64_t max_freq = rng() % 2 == 0 ? 1 : 1 + rng() % 40;
      std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
      for (std::uint32_t d = rng() % step; d < num_docs; d += 1 + rng() % step) {
        pairs.emplace_back(offset + d, 1 + rng() % max_freq);
      }
      if (rng() % 4 == 0 && pairs.size() > 24) pairs.resize(24);
      postings[i] = index::TermPostings::from_pairs(pairs);
      if (rng() % 2 == 0) postings[i].docs.runOptimize();
      if (rng() % 3 == 0) {
        // Mapped frequencies: little-endian byte pairs.
        std::vector<std::uint8_t>& bytes = mapped_bytes.emplace_back();
        for (std::size_t k = 0; k < postings[i].freqs.size(); ++k) {
          bytes.push_back(static_cast<std::uint8_t>(postings[i].freqs.at(k) & 0xFF));
          bytes.push_back(static_cast<std::uint8_t>(postings[i].freqs.at(k) >> 8));
        }
        // The count and the bytes are read from the owned frequencies before the assignment below
        // replaces them.
        const std::size_t count = postings[i].freqs.size();
        postings[i].freqs.v = index::TermFreqs::Mapped{nullptr, bytes.data(), count};
      }
      if (pairs.size() <= 24 && rng() % 2 == 0) {
        short_at[i] = {short_docs.size(), pairs.size()};
        for (const auto& [d, f] : pairs) {
          short_docs.push_back(d);
          // Frequencies stay at 40 or below, so the cast to 16 bits loses nothing.
          short_freqs.push_back(static_cast<std::uint16_t>(f));
        }
        short_at[i].second += 1;  // marks a short list (count + 1)
      }
    }
    std::vector<float> weights(num_fields);
    for (float& w : weights) w = std::vector<float>{1.0f, 1.0f, 2.0f, 0.5f, 0.0f}[rng() % 5];
    std::vector<TermScoreEntry> entries;
    for (std::size_t i = 0; i < postings.size(); ++i) {
      // With three fields, entry 4 is term 1 in field 1. Lengths and weight belong to the field,
      // so all terms share them.
      const std::size_t f = i % num_fields;
      TermScoreEntry e;
      e.lengths = lengths[f];
      // Runs from 1.0 to 30.9 and is not taken from the real lengths. It is never zero.
      e.average_length = 1.0f + static_cast<float>(rng() % 300) / 10.0f;
      e.weight = weights[f];
      e.idf = rng() % 10 == 0 ? 0.0f : static_cast<float>(rng() % 1000) / 100.0f;
      if (rng() % 7 == 0) {
        // The field lacks the term.
      } else if (short_at[i].second > 0) {
        e.posting = index::PostingRef(short_docs.data() + short_at[i].first,
                                      short_freqs.data() + short_at[i].first,
                                      static_cast<std::uint32_t>(short_at[i].second - 1));
      } else {
        e.posting = index::PostingRef(&postings[i]);
      }
      entries.push_back(e);
    }
    Roaring candidates;
    for (const TermScoreEntry& e : entries) {
      // An entry left without a posting tests false and adds no documents.
      if (e.posting) e.posting.add_to(candidates);
    }
    if (rng() % 3 == 0) {
      // A filter or another word leaves only some of the postings' documents.
      Roaring dropped;
      // Numbers are gathered first and subtracted afterwards, since removing them from the bitmap
      // during the walk would disturb its iterator.
      for (const std::uint32_t d : candidates) {
        if (rng() % 2 == 0) dropped.add(d);
      }
      candidates -= dropped;
    }
    const std::size_t k = std::vector<std::size_t>{1, 3, 10, 250}[rng() % 4];
    const TextMatchType type = std::vector<TextMatchType>{
        TextMatchType::MaxScore, TextMatchType::MaxWeight, TextMatchType::SumScore}[rng() % 3];
    // A quarter of the rounds cut the candidates at 1 to 20000 documents. In the others the limit
    // equals the candidate count and cuts nothing.
    const std::uint64_t limit = rng() % 4 == 0 ? 1 + rng() % 20000 : candidates.cardinality();
    TopK skipping(k), full(k);
    score_candidates_into_top_k(candidates, limit, entries, num_fields, type, skipping, Deadline());
    // The full pass gets the same limit, so both lists are chosen from the same lowest-numbered
    // candidates.
    const std::vector<std::uint32_t> docs = collect_candidates_capped(candidates, limit);
    score_into_top_k(docs, entries, num_fields, type, full);
    // Compared with == and no tolerance, so a skipped document that belonged in the list, or a tie
    // settled the other way, fails the round.
    ASSERT_EQ(skipping.take_sorted(), full.take_sorted())
        << "round " << round << " fields " << num_fields << " terms " << num_terms << " k " << k;
  }
}

TEST(Candidates, CapKeepsSmallestNumbers) {
  Roaring r;
  // The range excludes its end, so it holds the ten numbers 10 to 19, and a cap of 100 returns
  // just those.
  r.addRange(10, 20);
  EXPECT_EQ(collect_candidates_capped(r, 3), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(collect_candidates_capped(r, 100).size(), 10u);
}

TEST(HitAssembly, TextMatchAndInfo) {
  // The score is scaled by a million. Negative and NaN scores become 0 and 1e30 saturates, because
  // converting such floats straight to an unsigned integer is undefined.
  EXPECT_EQ(text_match_of(0.5f), 500000u);
  EXPECT_EQ(text_match_of(-1.0f), 0u);
  EXPECT_EQ(text_match_of(std::nanf("")), 0u);
  EXPECT_EQ(text_match_of(1e30f), std::numeric_limits<std::uint64_t>::max());

  const TwoFields t;
  // Three query terms, the first in both fields of document 1, the others nowhere.
  TermStatistics stats;
  stats.num_terms = 3;
  stats.num_fields = 2;
  stats.entries = t.entries(2.0f, 3.0f);
  // Three terms in two fields need six entries. The first two belong to the first term, and the
  // four added ones have no posting.
  stats.entries.resize(6, TermScoreEntry{t.lengths, index::PostingRef(), 1.0f, 4.0f, 1.0f});
  const TextMatchInfo info = compute_text_match_info(stats, 1, 42);
  EXPECT_EQ(info.fields_matched, 2u);
  // The matching term counts once for each of its two fields, and the dropped count is the three
  // terms less those 2.
  EXPECT_EQ(info.tokens_matched, 2u);
  EXPECT_EQ(info.num_tokens_dropped, 1u);
  EXPECT_EQ(info.score, "42");
  // title: 2.0625 x 2 beats body: 1.0 x 3.
  EXPECT_EQ(info.best_field_weight, 2u);
  // The weight is part of the reported score: 2.0625 x 2 is 4.125, reported as 4125000.
  EXPECT_EQ(info.best_field_score,
            std::to_string(text_match_of(bm25_term(1.5f, 2.0f, 4.0f, 4.0f) * 2.0f)));

  // With zero weights both fields match but neither scores above zero, so no best field is chosen
  // and its weight stays 0.
  stats.entries = t.entries(0.0f, 0.0f);
  stats.num_terms = 1;
  const TextMatchInfo zero = compute_text_match_info(stats, 1, 0);
  EXPECT_EQ(zero.best_field_score, "0");
  EXPECT_EQ(zero.best_field_weight, 0u);

  // One degree along the equator on a sphere of radius 6371 km, in metres.
  EXPECT_NEAR(haversine_km(0, 0, 0, 1) * 1000, 111194.9, 0.1);
}

TEST(QueryAnalysis, SettingsParsers) {
  // Blanks around a name are ignored, and an unknown name becomes Off instead of being left out,
  // so later modes keep their positions.
  EXPECT_EQ(parse_infix_modes(" fallback ,always,x"),
            (std::vector<InfixMode>{InfixMode::Fallback, InfixMode::Always, InfixMode::Off}));
  EXPECT_TRUE(parse_infix_modes(std::nullopt).empty());
  struct Case {
    std::string text, name;
    std::optional<std::uint64_t> limit;
  };
  // A missing, non-numeric or overflowing limit leaves the name intact and the limit unset. Twenty
  // nines exceed 64 bits and must not wrap round to some smaller number.
  for (const Case& c : std::vector<Case>{{"left_to_right:1", "left_to_right", 1},
                                         {"right_to_left:+0", "right_to_left", 0},
                                         {"both_sides:x", "both_sides", std::nullopt},
                                         {"both_sides", "both_sides", std::nullopt},
                                         {"a:99999999999999999999", "a", std::nullopt}}) {
    const DropTokensMode m = split_drop_tokens_mode(c.text);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.limit, c.limit) << c.text;
  }
}

TEST(QueryAnalysis, SynonymExpansion) {
  synonyms::SynonymSet set;
  set.name = "s";
  synonyms::SynonymItem one_way;
  one_way.root = "Car";
  // With a root, only the root expands. It is repeated here in lower case and must not come back
  // as its own synonym.
  one_way.synonyms = {"auto", "car", "Vehicle"};
  synonyms::SynonymItem multi;
  // Without a root, each word expands to the others in the list.
  multi.synonyms = {"tv", "Television", "AUTO"};
  set.items = {one_way, multi};
  synonyms::SynonymRegistry registry;
  registry.put_set(set);
  const SynonymExpansion expansion({registry.set_lookup("s")}, schema::Language::English, {});
  // Each synonym comes back as the index term a query word would become ("vehicl").
  EXPECT_EQ(expansion.expand("car", "car"), (std::vector<std::string>{"auto", "vehicl"}));
  // Case is ignored in the lookup. The one-way item adds nothing, since "auto" is not its root.
  EXPECT_EQ(expansion.expand("AUTO", "auto"), (std::vector<std::string>{"tv", "televis"}));
  EXPECT_TRUE(expansion.expand("vehicle", "vehicl").empty());
  // Found by the word as written and by its index term.
  EXPECT_EQ(expansion.expand("televisions", "televis"), (std::vector<std::string>{}));
  // The term "car" equals the root in lower case, so the plural finds it. Above, neither
  // "televisions" nor "televis" equals the listed "television", so nothing comes back.
  EXPECT_EQ(expansion.expand("cars", "car"), (std::vector<std::string>{"auto", "vehicl"}));
  EXPECT_FALSE(SynonymExpansion().enabled());
}

}  // namespace
}  // namespace halvex::search
