// BM25 entries and folds, the bounded best-list, text_match and text_match_info.
#include "search/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "index/inverted_index.hpp"
#include "search/candidates.hpp"
#include "search/hit_assembly.hpp"
#include "search/query_analysis.hpp"
#include "search/synonym_expansion.hpp"
#include "search/top_k.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::search {
namespace {

struct TwoFields {
  index::TermPostings title = index::TermPostings::from_pairs({{0, 1}, {1, 2}});
  index::TermPostings body = index::TermPostings::from_pairs({{1, 1}, {2, 3}});
  std::vector<std::uint32_t> lengths = {4, 4, 4};
  std::vector<TermScoreEntry> entries(float title_weight, float body_weight) const {
    return {{lengths, index::PostingRef(&title), 1.5f, 4.0f, title_weight},
            {lengths, index::PostingRef(&body), 1.0f, 4.0f, body_weight}};
  }
};

TEST(Bm25, FoldsByMatchType) {
  const TwoFields t;
  const auto e = t.entries(2.0f, 3.0f);
  const float title1 = bm25_term(1.5f, 2.0f, 4.0f, 4.0f);
  const float body1 = bm25_term(1.0f, 1.0f, 4.0f, 4.0f);
  const float body2 = bm25_term(1.0f, 3.0f, 4.0f, 4.0f);
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 2, TextMatchType::SumScore), title1 * 2 + body1 * 3);
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 2, TextMatchType::MaxScore),
                  std::max(title1 * 2, body1 * 3));
  // max_weight: the first field with a score decides.
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 2, TextMatchType::MaxWeight), title1 * 2);
  EXPECT_FLOAT_EQ(fold_field_scores(2, e, 2, TextMatchType::MaxWeight), body2 * 3);
  EXPECT_FLOAT_EQ(fold_field_scores(9, e, 2, TextMatchType::SumScore), 0.0f);
  EXPECT_FLOAT_EQ(fold_field_scores(1, e, 0, TextMatchType::SumScore), 0.0f);
  // idf in f64, stored as f32.
  EXPECT_FLOAT_EQ(bm25_idf(10, 2), static_cast<float>(std::log((10 - 2 + 0.5) / 2.5 + 1)));

  // The buffer and heap paths agree with the per-document fold.
  std::vector<float> buffer(3, 0.0f);
  const std::vector<std::uint32_t> docs = {0, 1, 2};
  score_into_buffer(docs, e, 2, TextMatchType::SumScore, buffer);
  for (std::uint32_t d : docs) {
    EXPECT_FLOAT_EQ(buffer[d], fold_field_scores(d, e, 2, TextMatchType::SumScore));
  }
}

TEST(TopK, KeepsBestWithDocumentTieBreak) {
  TopK top(3);
  const float nan = std::nanf("");
  for (auto [d, s] : std::vector<std::pair<std::uint32_t, float>>{
           {1, 0.5f}, {2, nan}, {3, 0.9f}, {4, 0.5f}, {5, 0.1f}, {6, 0.5f}}) {
    top.push(d, s);
  }
  const std::vector<ScoredDoc> want = {{3, 0.9f}, {6, 0.5f}, {4, 0.5f}};
  EXPECT_EQ(top.take_sorted(), want);
  TopK none(0);
  none.push(1, 1.0f);
  EXPECT_TRUE(none.take_sorted().empty());
}

TEST(Candidates, CapKeepsSmallestNumbers) {
  Roaring r;
  r.addRange(10, 20);
  EXPECT_EQ(collect_candidates_capped(r, 3), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(collect_candidates_capped(r, 100).size(), 10u);
}

TEST(HitAssembly, TextMatchAndInfo) {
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
  stats.entries.resize(6, TermScoreEntry{t.lengths, index::PostingRef(), 1.0f, 4.0f, 1.0f});
  const TextMatchInfo info = compute_text_match_info(stats, 1, 42);
  EXPECT_EQ(info.fields_matched, 2u);
  EXPECT_EQ(info.tokens_matched, 2u);
  EXPECT_EQ(info.num_tokens_dropped, 1u);
  EXPECT_EQ(info.score, "42");
  // title: 2.0625 x 2 beats body: 1.0 x 3.
  EXPECT_EQ(info.best_field_weight, 2u);
  EXPECT_EQ(info.best_field_score,
            std::to_string(text_match_of(bm25_term(1.5f, 2.0f, 4.0f, 4.0f) * 2.0f)));

  stats.entries = t.entries(0.0f, 0.0f);
  stats.num_terms = 1;
  const TextMatchInfo zero = compute_text_match_info(stats, 1, 0);
  EXPECT_EQ(zero.best_field_score, "0");
  EXPECT_EQ(zero.best_field_weight, 0u);

  EXPECT_NEAR(haversine_km(0, 0, 0, 1) * 1000, 111194.9, 0.1);
}

TEST(QueryAnalysis, SettingsParsers) {
  EXPECT_EQ(parse_infix_modes(" fallback ,always,x"),
            (std::vector<InfixMode>{InfixMode::Fallback, InfixMode::Always, InfixMode::Off}));
  EXPECT_TRUE(parse_infix_modes(std::nullopt).empty());
  struct Case {
    std::string text, name;
    std::optional<std::uint64_t> limit;
  };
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
  one_way.synonyms = {"auto", "car", "Vehicle"};
  synonyms::SynonymItem multi;
  multi.synonyms = {"tv", "Television", "AUTO"};
  set.items = {one_way, multi};
  synonyms::SynonymRegistry registry;
  registry.put_set(set);
  const SynonymExpansion expansion({registry.set_lookup("s")}, schema::Language::English, {});
  // Each synonym comes back as the index term a query word would become ("vehicl").
  EXPECT_EQ(expansion.expand("car", "car"), (std::vector<std::string>{"auto", "vehicl"}));
  EXPECT_EQ(expansion.expand("AUTO", "auto"), (std::vector<std::string>{"tv", "televis"}));
  EXPECT_TRUE(expansion.expand("vehicle", "vehicl").empty());
  // Found by the word as written and by its index term.
  EXPECT_EQ(expansion.expand("televisions", "televis"), (std::vector<std::string>{}));
  EXPECT_EQ(expansion.expand("cars", "car"), (std::vector<std::string>{"auto", "vehicl"}));
  EXPECT_FALSE(SynonymExpansion().enabled());
}

}  // namespace
}  // namespace halvex::search
