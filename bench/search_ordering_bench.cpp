// Top-hit selection over a 1M-document segment, one core: each strategy for a page of 10
// (page 1) and a deep page (page 100), over 1 % and 50 % of the documents as candidates.
//
//   build/release/bench/search_ordering_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "search/hit_compare_select.hpp"

namespace {

using namespace halvex;
using namespace halvex::search;

// Times the choice of the best hits for a page, without running a query. A static segment supplies
// prices, scores and the price sort index; a seeded random bitmap supplies the candidates, and the
// strategy number picks the sort specs. The request is assembled once before the loop and refers
// to these objects, so they have to outlive it.
constexpr std::uint32_t kDocs = 1'000'000;
constexpr std::uint16_t kPrice = 0;

struct Segment {
  index::FieldMap<index::SortIndex> sort_indexes;
  index::FieldMap<index::GeoIndex> geo;
  std::vector<index::DocColumn> columns;
  std::vector<float> scores;

  Segment() {
    std::mt19937 rng(7);
    index::SortColumn::Int64 col;
    col.values.resize(kDocs);
    index::DocColumn::Int64 stored;
    stored.values.resize(kDocs);
    scores.resize(kDocs);
    for (std::uint32_t d = 0; d < kDocs; ++d) {
      const auto v = static_cast<std::int64_t>(rng() % 100'000);
      col.values[d] = v;
      // The price goes into both the sort column and the stored column; the two must agree,
      // whichever one a strategy reads.
      stored.values[d] = v;
      scores[d] = static_cast<float>(rng() % 1000) / 1000.0f;
    }
    // The range is half open, so it marks documents 0 to kDocs - 1 as having a price.
    stored.presence.addRange(0, kDocs);
    sort_indexes.emplace(kPrice, index::make_sort_index(index::SortColumn(std::move(col))));
    columns.emplace_back(std::move(stored));
  }
  // Hands out pointers to members, so the source is valid only while the segment lives; segment()
  // keeps it in a static.
  SortSource source() const { return SortSource{&sort_indexes, &geo, columns}; }
};

const Segment& segment() {
  static const Segment s;
  return s;
}

Roaring candidates(std::uint32_t percent) {
  std::mt19937 rng(11);
  Roaring r;
  for (std::uint32_t d = 0; d < kDocs; ++d) {
    // Each document is drawn independently, so 1 percent gives about 10 000 candidates and 50
    // percent about 500 000, spread over the whole id range.
    if (rng() % 100 < percent) r.add(d);
  }
  r.runOptimize();
  return r;
}

std::vector<SortSpec> specs_for(int kind) {
  switch (kind) {
    case 0:
      return {};
    case 1:
      return {{SortSpec::Field{kPrice}, SortOrder::Desc}};
    case 2: {
      DecayExpr e;
      // Prices run from 0 to 99 999, so the origin lies in the middle and the scale spans a small
      // part of the range.
      e.origin = 50'000;
      e.scale = 1000;
      e.field_id = kPrice;
      return {{SortSpec::Decay{e}, SortOrder::Desc}};
    }
    default:
      // With 100 000 possible prices over a million documents, about ten share each price, so the
      // second key does decide ties.
      return {{SortSpec::Field{kPrice}, SortOrder::Asc}, {SortSpec::TextMatch{}, SortOrder::Desc}};
  }
}

// Args: strategy (0 default scored, 1 field, 2 decay, 3 general), candidate percent, page.
void BM_SelectTopHits(benchmark::State& state) {
  const Segment& seg = segment();
  const Roaring cands = candidates(static_cast<std::uint32_t>(state.range(1)));
  const std::vector<SortSpec> specs = specs_for(static_cast<int>(state.range(0)));
  TopHitsRequest r;
  r.candidates = &cands;
  r.specs = specs;
  r.scores = seg.scores;
  r.scored = true;
  // With 10 hits per page, page 100 holds hits 991 to 1000, so the selection has to rank a
  // thousand hits to return ten.
  r.page = static_cast<std::uint64_t>(state.range(2));
  r.per_page = 10;
  r.source = seg.source();
  for (auto _ : state) {
    auto hits = select_top_hits(r);
    benchmark::DoNotOptimize(hits);
  }
  // Items are candidates examined, not hits returned, which makes the rates comparable between the
  // two percentages.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cands.cardinality()));
}
BENCHMARK(BM_SelectTopHits)
    ->ArgNames({"strategy", "percent", "page"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 50}, {1, 100}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
