// Hit ordering: compare_hits and select_top_hits, case by case and against full-sort models.
#include "search/hit_compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "index/index_segment.hpp"
#include "search/hit_compare_score_buffer.hpp"
#include "search/hit_compare_select.hpp"

namespace halvex::search {
namespace {

// Checks which documents a sorted search returns and in what order. A small in-memory segment
// supplies prices and points, a request is built over it, and the selected page is compared by
// document number. Fixed cases pin the rules for ties, missing values and NaN, both through the
// pairwise comparator and through the page selection. A randomized test then holds the selection
// to a plain full sort written from the same rules. Join keys and the reuse of score arrays are
// tested separately.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint16_t kPrice = 2;
constexpr std::uint16_t kLocation = 5;

SortSpec field(std::uint16_t id, SortOrder o) { return {SortSpec::Field{id}, o}; }
SortSpec text_match(SortOrder o) { return {SortSpec::TextMatch{}, o}; }

// A segment of `prices.size()` documents with a price sort index, a price column in the
// document store and a geo index for the documents that have a point.
struct Fixture {
  index::FieldMap<index::SortIndex> sort_indexes;
  index::FieldMap<index::GeoIndex> geo;
  std::vector<index::DocColumn> columns;

  // The number of prices sets the number of documents. The point list may be shorter or left out;
  // documents past its end have no point.
  Fixture(const std::vector<std::optional<std::int64_t>>& prices,
          const std::vector<std::optional<std::pair<double, double>>>& points = {}) {
    const auto n = static_cast<std::uint32_t>(prices.size());
    index::SortColumn::Int64 col;
    col.values = prices;
    sort_indexes.emplace(kPrice, index::make_sort_index(index::SortColumn(std::move(col))));
    index::DocColumn::Int64 stored;
    // Every document gets a slot, and a missing price leaves it at 0. Only the presence set tells
    // that apart from a real price of 0.
    stored.values.resize(n);
    for (std::uint32_t d = 0; d < n; ++d) {
      if (prices[d]) {
        stored.presence.add(d);
        stored.values[d] = *prices[d];
      }
    }
    // Columns are looked up by field id, so the list must reach index kPrice; the slots before it
    // stay empty.
    columns.resize(kPrice + 1);
    columns[kPrice] = index::DocColumn(std::move(stored));
    std::vector<index::GeoIndexPoint> pts;
    for (std::uint32_t d = 0; d < points.size(); ++d) {
      if (points[d]) pts.push_back({points[d]->first, points[d]->second, d});
    }
    geo.emplace(kLocation, index::GeoIndex::build(pts, n));
  }

  // Hands out pointers into this fixture, so the fixture must outlive every request or comparator
  // built from the result.
  SortSource source() const { return SortSource{&sort_indexes, &geo, columns}; }
};

std::vector<std::uint32_t> docs_of(const std::vector<ScoredDoc>& hits) {
  std::vector<std::uint32_t> out;
  for (const ScoredDoc& h : hits) out.push_back(h.doc);
  return out;
}

// The request points at the caller's candidates, clauses, scores and fixture without owning them,
// so all four must live until the selection has run. Pages count from 1.
TopHitsRequest request(const Roaring& cands, std::span<const SortSpec> specs,
                       std::span<const float> scores, const Fixture& fx, std::uint64_t page,
                       std::uint64_t per_page, bool scored = false) {
  TopHitsRequest r;
  r.candidates = &cands;
  r.specs = specs;
  r.scores = scores;
  r.scored = scored;
  r.page = page;
  r.per_page = per_page;
  r.source = fx.source();
  return r;
}

TEST(SelectTopHits, DefaultPaths) {
  const Fixture fx({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The first argument of bitmapOf is the number of values that follow, so the candidates are 3, 7
  // and 9.
  const Roaring cands = Roaring::bitmapOf(3, 3, 7, 9);
  std::vector<float> scores(10, 0.0f);
  // With no clauses and no scoring the order is simply the largest document number first, with a
  // score of 0.
  auto hits = select_top_hits(request(cands, {}, scores, fx, 1, 2));
  EXPECT_EQ(hits, (std::vector<ScoredDoc>{{9, 0}, {7, 0}}));
  EXPECT_EQ(docs_of(select_top_hits(request(cands, {}, scores, fx, 2, 2))),
            (std::vector<std::uint32_t>{3}));
  // Two pages of two use up the three candidates, so page 3 is empty rather than an error; a page
  // size of 0 also yields nothing.
  EXPECT_TRUE(select_top_hits(request(cands, {}, scores, fx, 3, 2)).empty());
  EXPECT_TRUE(select_top_hits(request(cands, {}, scores, fx, 1, 0)).empty());

  // Scored: equal scores put the larger document first; NaN goes last.
  scores[3] = 0.5f;
  scores[7] = 0.5f;
  scores[9] = kNaN;
  EXPECT_EQ(docs_of(select_top_hits(request(cands, {}, scores, fx, 1, 10, true))),
            (std::vector<std::uint32_t>{7, 3, 9}));
}

TEST(SelectTopHits, SingleFieldTiesFollowTheSortOrder) {
  // Among the candidates document 1 costs 1, documents 4 and 8 tie at 5, and document 9 has no
  // price. A single price clause makes descending the exact reverse of ascending, ties and the
  // missing price included.
  const Fixture fx({9, 1, 1, 1, 5, 2, 2, 2, 5, std::nullopt});
  const Roaring cands = Roaring::bitmapOf(4, 4, 8, 9, 1);
  const std::vector<float> scores(10, 0.0f);
  const SortSpec asc[] = {field(kPrice, SortOrder::Asc)};
  const SortSpec desc[] = {field(kPrice, SortOrder::Desc)};
  EXPECT_EQ(docs_of(select_top_hits(request(cands, asc, scores, fx, 1, 10))),
            (std::vector<std::uint32_t>{1, 4, 8, 9}));
  EXPECT_EQ(docs_of(select_top_hits(request(cands, desc, scores, fx, 1, 10))),
            (std::vector<std::uint32_t>{9, 8, 4, 1}));
  // The general path (two clauses) breaks ties on the larger document, whatever the order.
  const SortSpec two[] = {field(kPrice, SortOrder::Asc), text_match(SortOrder::Desc)};
  EXPECT_EQ(docs_of(select_top_hits(request(cands, two, scores, fx, 1, 10))),
            (std::vector<std::uint32_t>{1, 8, 4, 9}));
}

TEST(CompareHits, ClauseRules) {
  const Fixture fx({5, 5, 3, std::nullopt});
  std::vector<float> scores = {0.2f, 0.9f, kNaN, 0.9f};
  // Document 3 is left out on purpose, so that an absent distance and a NaN distance can be told
  // apart.
  VectorDistanceMap distances = {{0, 0.5f}, {1, kNaN}, {2, 0.1f}};
  auto order_of = [&](std::vector<SortSpec> specs, std::vector<std::uint32_t> docs,
                      const SortKeyTable* keys = nullptr) {
    // The context holds this source by address, so it must be a local that lives until the sort is
    // done.
    const SortSource src = fx.source();
    const HitComparator cmp(HitCompareContext{specs, scores, &src, keys, &distances});
    // std::sort needs a strict weak ordering. A plain < on NaN would break that, which is why the
    // comparator has to give NaN a place of its own.
    std::sort(docs.begin(), docs.end(), cmp);
    return docs;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(order_of({}, {0, 1, 2, 3}), (V{3, 2, 1, 0}));
  // NaN scores are last in both directions.
  EXPECT_EQ(order_of({text_match(SortOrder::Desc)}, {0, 1, 2, 3}), (V{3, 1, 0, 2}));
  EXPECT_EQ(order_of({text_match(SortOrder::Asc)}, {0, 1, 2, 3}), (V{0, 3, 1, 2}));
  // Missing field values: last ascending, first descending; then the score decides.
  EXPECT_EQ(order_of({field(kPrice, SortOrder::Asc), text_match(SortOrder::Desc)}, {0, 1, 2, 3}),
            (V{2, 1, 0, 3}));
  EXPECT_EQ(order_of({field(kPrice, SortOrder::Desc)}, {0, 1, 2, 3}), (V{3, 1, 0, 2}));
  // Absent from the distance map counts as the largest distance; NaN is after that.
  EXPECT_EQ(order_of({{SortSpec::VectorDistance{}, SortOrder::Asc}}, {0, 1, 2, 3}),
            (V{2, 0, 3, 1}));
  // Reversing the direction moves the absent distance from behind the real ones to the front, but
  // NaN stays at the end.
  EXPECT_EQ(order_of({{SortSpec::VectorDistance{}, SortOrder::Desc}}, {0, 1, 2, 3}),
            (V{3, 0, 2, 1}));
  // A field without a sort index and _group_found order nothing.
  EXPECT_EQ(
      order_of({field(40, SortOrder::Asc), {SortSpec::GroupFound{}, SortOrder::Asc}}, {0, 1, 2, 3}),
      (V{3, 2, 1, 0}));
  // JOIN: no referenced value (NaN) is last ascending and first descending.
  SortKeyTable keys;
  // The table has one entry per clause, and each entry is indexed by document number. Documents 1
  // and 3 have no value, tie, and fall to the larger number in both directions.
  keys.keys.push_back(std::vector<double>{2.0, std::nan(""), 1.0, std::nan("")});
  const SortSpec join_asc{SortSpec::Join{"Brands", "rank"}, SortOrder::Asc};
  const SortSpec join_desc{SortSpec::Join{"Brands", "rank"}, SortOrder::Desc};
  EXPECT_EQ(order_of({join_asc}, {0, 1, 2, 3}, &keys), (V{2, 0, 3, 1}));
  EXPECT_EQ(order_of({join_desc}, {0, 1, 2, 3}, &keys), (V{3, 1, 0, 2}));
  EXPECT_EQ(order_of({join_asc}, {0, 1, 2, 3}, nullptr), (V{3, 2, 1, 0}));  // no join context
  // Only a document compared with itself is equivalent; two different ones are always separated by
  // their numbers in the end.
  EXPECT_EQ(compare_hits(1, 1, HitCompareContext{}), std::weak_ordering::equivalent);
}

TEST(FetchSortKeys, JoinThroughTheSuppliedLookup) {
  const Fixture fx({1, 2, 3});
  const Roaring cands = Roaring::bitmapOf(2, 0, 2);
  const SortSpec specs[] = {field(kPrice, SortOrder::Asc),
                            {SortSpec::Join{"Brands", "rank"}, SortOrder::Desc}};
  // Without a lookup the join clause gets no keys, and the comparator then treats it as ordering
  // nothing.
  EXPECT_FALSE(fetch_sort_keys(cands, specs, fx.source(), nullptr).keys[1]);
  // The last argument sets the length of the returned list, so the size checked below shows what
  // the caller passed in.
  const JoinSortKeys join = [](const SortSpec::Join& j, const Roaring&, std::uint32_t m) {
    EXPECT_EQ(j.collection, "Brands");
    return std::optional<std::vector<double>>(std::vector<double>(m, 7.0));
  };
  const SortKeyTable t = fetch_sort_keys(cands, specs, fx.source(), &join);
  // Only the join clause has fetched keys; the slot of the price clause stays empty, which keeps
  // the table aligned with the clauses.
  EXPECT_FALSE(t.keys[0]);
  ASSERT_TRUE(t.keys[1]);
  // Three values for two candidates: the list covers the whole segment, because it is indexed by
  // document number and not by position among the candidates.
  EXPECT_EQ(t.keys[1]->size(), 3u);
}

TEST(JoinSortValues, FirstReferencedKeyAndNumericValue) {
  // Referenced segment: ids b0, b1, b2 with ranks 30, -, 10.
  index::IndexSegment brands;
  for (const char* id : {"b0", "b1", "b2"}) brands.docs.ids.push_back(id);
  brands.docs.doc_count = 3;
  // Builds the lookup from id to document, so the ids must be filled in before this call.
  brands.derive_id_map();
  index::SortColumn::Int32 rank;
  rank.values = {30, std::nullopt, 10};
  brands.sort_indexes.emplace(4, index::make_sort_index(index::SortColumn(std::move(rank))));

  index::ReferenceIndex ref;
  ref.target_collection = "Brands";
  // The keys of document d are doc_keys from doc_offsets[d] up to, but not including,
  // doc_offsets[d + 1]. Equal neighbours, as for document 2, mean no keys, and the list has one
  // more entry than there are documents.
  ref.doc_offsets = {0, 2, 3, 3, 4};  // doc 0: b2, b0; doc 1: b1; doc 2: none; doc 3: zz
  ref.doc_keys = {"b2", "b0", "b1", "zz"};
  const Roaring cands = Roaring::bitmapOf(4, 0, 1, 2, 3);
  const auto values = join_sort_values(cands, 4, ref, brands, 4);
  ASSERT_EQ(values.size(), 4u);
  // Document 0 refers to b2 and then b0. The first key wins, so the value is 10 and not the 30 of
  // b0, whichever is larger.
  EXPECT_EQ(values[0], 10.0);
  // Three ways to have no value: b1 exists but has no rank, document 2 has no keys, and "zz" is
  // not an id in the referenced segment.
  EXPECT_TRUE(std::isnan(values[1]) && std::isnan(values[2]) && std::isnan(values[3]));
  EXPECT_TRUE(std::isnan(join_sort_values(cands, 4, ref, brands, 9)[0]));  // no sort index

  index::FieldMap<index::ReferenceIndex> refs;
  index::ReferenceIndex other = ref;
  other.target_collection = "brands_v2";
  // The map key is the id of the referring field. Two fields point at "Brands" and one at
  // "brands_v2", so the calls below show which one is picked.
  refs.emplace(7, ref);
  refs.emplace(3, other);
  refs.emplace(9, ref);
  EXPECT_EQ(find_join_reference(refs, "brands_v2", "Brands"), &refs.at(3));
  // A target may match either name. Fields 7 and 9 both qualify here and 7 is chosen; the result
  // is compared by address, so it must point into the map and not at a copy.
  EXPECT_EQ(find_join_reference(refs, "x", "Brands"), &refs.at(7));
  EXPECT_EQ(find_join_reference(refs, "x", "y"), nullptr);
}

TEST(SelectTopHits, GeoPaths) {
  const Fixture fx({1, 1, 1, 1},
                   {std::pair{1.0, 1.0}, std::nullopt, std::pair{0.2, 0.0}, std::pair{5.0, 5.0}});
  const Roaring cands = Roaring::bitmapOf(4, 0, 1, 2, 3);
  const std::vector<float> scores(4, 0.0f);
  const SortSpec asc[] = {{SortSpec::Geo{kLocation, 0.0, 0.0}, SortOrder::Asc}};
  const SortSpec desc[] = {{SortSpec::Geo{kLocation, 0.0, 0.0}, SortOrder::Desc}};
  // Ascending walks the tree; the document without a point is measured from (0, 0) too.
  EXPECT_EQ(docs_of(select_top_hits(request(cands, asc, scores, fx, 1, 10))),
            (std::vector<std::uint32_t>{1, 2, 0, 3}));
  // Descending measures it from (0, 0).
  EXPECT_EQ(docs_of(select_top_hits(request(cands, desc, scores, fx, 1, 10))),
            (std::vector<std::uint32_t>{3, 0, 2, 1}));
}

TEST(SelectTopHits, NearestFirstTiesGoNewestFirst) {
  // Equal distances, whatever order the tree meets them in; the page cut falls inside a tie.
  const Fixture fx({1, 1, 1, 1, 1}, {std::pair{1.0, 1.0}, std::pair{-1.0, 1.0}, std::pair{2.0, 0.0},
                                     std::pair{1.0, -1.0}, std::nullopt});
  const Roaring cands = Roaring::bitmapOf(5, 0, 1, 2, 3, 4);
  const std::vector<float> scores(5, 0.0f);
  const SortSpec asc[] = {{SortSpec::Geo{kLocation, 0.0, 0.0}, SortOrder::Asc}};
  EXPECT_EQ(docs_of(select_top_hits(request(cands, asc, scores, fx, 1, 5))),
            (std::vector<std::uint32_t>{4, 3, 1, 0, 2}));
  // Page 1 ends after one of the three tied documents. Page 2 must go on with 1 and 0, so the cut
  // has to respect the tie order, or a document could be repeated or lost between pages.
  EXPECT_EQ(docs_of(select_top_hits(request(cands, asc, scores, fx, 1, 2))),
            (std::vector<std::uint32_t>{4, 3}));
  EXPECT_EQ(docs_of(select_top_hits(request(cands, asc, scores, fx, 2, 2))),
            (std::vector<std::uint32_t>{1, 0}));
  // From (3, 0) only documents 0 and 3 tie, and the missing point is three units away, between
  // them and document 1.
  const SortSpec far[] = {{SortSpec::Geo{kLocation, 3.0, 0.0}, SortOrder::Asc}};
  EXPECT_EQ(docs_of(select_top_hits(request(cands, far, scores, fx, 1, 5))),
            (std::vector<std::uint32_t>{2, 3, 0, 4, 1}));
}

// Every strategy against a model that sorts all candidates, over random segments and windows.
TEST(SelectTopHits, StrategiesMatchFullSortModels) {
  const std::uint32_t seed = std::random_device{}();
  // The seed differs on each run, so it is attached to every failure message; setting it by hand
  // replays the same rounds.
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t n = 1 + rng() % 300;
    std::vector<std::optional<std::int64_t>> prices(n);
    std::vector<std::optional<std::pair<double, double>>> points(n);
    std::vector<float> scores(n);
    for (std::uint32_t d = 0; d < n; ++d) {
      // About one price in eight is missing, and only 40 different values are used, so larger
      // segments are full of ties.
      if (rng() % 8 != 0) prices[d] = static_cast<std::int64_t>(rng() % 40);
      if (rng() % 6 != 0) points[d] = std::pair{double(rng() % 20) - 10, double(rng() % 20) - 10};
      scores[d] = rng() % 20 == 0 ? kNaN : static_cast<float>(rng() % 10);
    }
    const Fixture fx(prices, points);
    Roaring cands;
    // Each document is kept with a chance of 10 to 100 percent, so the rounds range from sparse
    // candidate sets to full ones.
    const std::uint32_t density = 1 + rng() % 10;
    for (std::uint32_t d = 0; d < n; ++d) {
      if (rng() % 10 < density) cands.add(d);
    }
    std::vector<std::uint32_t> all(cands.cardinality());
    cands.toUint32Array(all.data());
    // Page sizes run from 0 to 11 and pages from 1 to 4, so empty pages and pages past the end
    // come up as well.
    const std::uint64_t per_page = rng() % 12, page = 1 + rng() % 4;

    // The model comparison must end in the document number. That makes the expected order unique,
    // which matters because std::sort does not keep equal elements in place.
    auto check = [&](std::span<const SortSpec> specs, bool scored, auto model_before) {
      std::vector<std::uint32_t> model = all;
      std::sort(model.begin(), model.end(), model_before);
      // With 12 candidates, page 3 of 5 gives k = 12 and off = 10, so two documents are expected.
      // When off is past k the loop adds nothing.
      const std::uint64_t k = std::min<std::uint64_t>(page * per_page, model.size());
      const std::uint64_t off = (page - 1) * per_page;
      std::vector<std::uint32_t> want;
      for (std::uint64_t i = off; i < k; ++i) want.push_back(model[i]);
      const auto got = select_top_hits(request(cands, specs, scores, fx, page, per_page, scored));
      // A failed ASSERT leaves only this lambda, so the remaining checks of the round still run.
      ASSERT_EQ(docs_of(got), want) << "round " << round << " " << describe(specs);
      for (const ScoredDoc& h : got) {
        // NaN is unequal to itself, so such scores are left out of the comparison.
        if (!std::isnan(scores[h.doc])) {
          // Hits carry their score when the request is scored or has clauses; the default order
          // reports 0.
          EXPECT_EQ(h.score, scored || !specs.empty() ? scores[h.doc] : 0.0f);
        }
      }
    };
    // Price key: missing after every value.
    auto price_less = [&](std::uint32_t a, std::uint32_t b) {
      if (prices[a].has_value() != prices[b].has_value()) return prices[a].has_value();
      return prices[a].value_or(0) < prices[b].value_or(0);
    };
    // Two missing prices compare equal, so such documents tie and go by number like documents with
    // the same price.
    auto price_eq = [&](std::uint32_t a, std::uint32_t b) { return prices[a] == prices[b]; };
    auto score_desc_nan_last = [&](std::uint32_t a, std::uint32_t b) {
      const bool na = std::isnan(scores[a]), nb = std::isnan(scores[b]);
      // When exactly one score is NaN, the document with the real score goes first.
      if (na != nb) return nb;
      if (!na && scores[a] != scores[b]) return scores[a] > scores[b];
      return a > b;
    };

    const SortSpec price_asc[] = {field(kPrice, SortOrder::Asc)};
    check(price_asc, false,
          [&](auto a, auto b) { return price_eq(a, b) ? a < b : price_less(a, b); });
    const SortSpec price_desc[] = {field(kPrice, SortOrder::Desc)};
    // Descending swaps the arguments, which also moves missing prices to the front.
    check(price_desc, false,
          [&](auto a, auto b) { return price_eq(a, b) ? a > b : price_less(b, a); });
    check({}, true, score_desc_nan_last);
    check({}, false, [](auto a, auto b) { return a > b; });
    const SortSpec two[] = {field(kPrice, SortOrder::Desc), text_match(SortOrder::Desc)};
    check(two, true, [&](auto a, auto b) {
      if (!price_eq(a, b)) return price_less(b, a);
      return score_desc_nan_last(a, b);
    });
    DecayExpr e;
    e.origin = 20;
    e.scale = 5;
    e.offset = 2;
    e.field_id = kPrice;
    // The curve is drawn once per round, so both directions below are tested with the same
    // function.
    e.func = rng() % 2 ? DecayFunc::Gauss : DecayFunc::Linear;
    for (SortOrder o : {SortOrder::Asc, SortOrder::Desc}) {
      const SortSpec decay[] = {{SortSpec::Decay{e}, o}};
      check(decay, false, [&](auto a, auto b) {
        auto v = [&](std::uint32_t d) {
          const auto f = static_cast<float>(decay_value(e, prices[d]));
          // Negating for ascending lets one "greater first" comparison serve both directions,
          // while ties still go to the larger number in each.
          return o == SortOrder::Asc ? -f : f;
        };
        return v(a) != v(b) ? v(a) > v(b) : a > b;
      });
    }
    const SortSpec geo_desc[] = {{SortSpec::Geo{kLocation, 1.5, -2.0}, SortOrder::Desc}};
    check(geo_desc, false, [&](auto a, auto b) {
      auto v = [&](std::uint32_t d) {
        const auto p = points[d].value_or(std::pair{0.0, 0.0});
        // The model narrows the distance to float before comparing. Distances that differ only in
        // double precision thus count as ties and go by document number.
        return static_cast<float>(geo_sort_distance(p.first, p.second, 1.5, -2.0));
      };
      return v(a) != v(b) ? v(a) > v(b) : a > b;
    });
  }
}

TEST(ScoreBuffer, ReusesTheLargerSpare) {
  std::vector<float> a = take_score_buffer(100);
  ASSERT_EQ(a.size(), 100u);
  // Leaves a stale value behind, so the later check for zeros shows that a reused array is
  // cleared.
  a[5] = 3.0f;
  // Taken before the move: moving a vector hands over its storage, so this address can be used to
  // recognise it later.
  const float* data = a.data();
  return_score_buffer(std::move(a));
  std::vector<float> b = take_score_buffer(50);  // fits the spare: same storage, cleared
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.size(), 50u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](float f) { return f == 0.0f; }));
  // The earlier array is still held by b at this point, so c cannot share its storage.
  std::vector<float> c = take_score_buffer(1000);  // too large: a new array
  EXPECT_NE(c.data(), data);
  return_score_buffer(std::move(b));
  return_score_buffer(std::move(c));  // the larger one stays
  EXPECT_GE(take_score_buffer(1000).capacity(), 1000u);
}

}  // namespace
}  // namespace halvex::search
