// A search of a realtime collection with pending writes: the overlay's shadow over the
// bundle's deletion bitmaps alone, and the whole snapshot search (a category filter, q=*),
// over a 50 000-document catalogue segment and an overlay of 0, 1 000 or 9 999 upserts of
// ids the segment holds.
//
//   build/<dir>/bench/collection_overlay_search_bench
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "builder/build_segment.hpp"
#include "catalogue_gen.hpp"
#include "collection/snapshot_search.hpp"

namespace {

using namespace halvex;

constexpr std::size_t kDocs = 50000;

const collection::Collection::Snapshot& snapshot_with(std::size_t overlay_docs) {
  static std::map<std::size_t, collection::Collection::Snapshot> cache;
  auto it = cache.find(overlay_docs);
  if (it != cache.end()) return it->second;
  schema::Schema s = bench::CatalogueGenerator::schema();
  s.index_mode = schema::IndexMode::Realtime;
  auto schema = std::make_shared<const schema::Schema>(std::move(s));
  collection::Collection c(schema, std::nullopt);
  bench::CatalogueGenerator gen(3);
  c.install_segment(builder::build_segment(*schema, gen.documents(kDocs)));
  bench::CatalogueGenerator rewrite(7);
  auto docs = rewrite.documents(overlay_docs);
  for (auto& d : docs) (void)c.overlay_upsert(std::move(d));
  return cache.emplace(overlay_docs, c.snapshot()).first->second;
}

void BM_ShadowedDeletions(benchmark::State& state) {
  const auto& snap = snapshot_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bitmaps = collection::shadowed_deletions(*snap.bundle, *snap.overlay);
    benchmark::DoNotOptimize(bitmaps.data());
  }
}
BENCHMARK(BM_ShadowedDeletions)->Arg(0)->Arg(1000)->Arg(9999)->Unit(benchmark::kMicrosecond);

void BM_SearchSnapshot(benchmark::State& state) {
  const auto& snap = snapshot_with(static_cast<std::size_t>(state.range(0)));
  const schema::Schema& schema = *snap.bundle->schema;
  search::SearchRequest r;
  r.q = "*";
  r.filter_by = "rating:>=3";
  for (auto _ : state) {
    auto res = collection::search_snapshot(snap, schema, r, true);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_SearchSnapshot)->Arg(0)->Arg(1000)->Arg(9999)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
