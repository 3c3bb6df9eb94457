// Filter, geo and reference indexes, id map and memory estimate of a segment.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>

#include "index/index.hpp"

namespace halvex::index {
namespace {

// Times the building and querying of a segment's indexes on seeded synthetic data: the id map, a
// numeric filter index, a geo index and the memory breakdown. random_ids and random_points supply
// the input, which is prepared before the timing loop. The build benchmarks reuse that input on
// each pass, while the query benchmarks also build their index up front, so just the lookups are
// timed.
StringPool random_ids(std::uint32_t n) {
  std::mt19937_64 rng(42);
  StringPool ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back("doc-" + std::to_string(rng()));
  return ids;
}

void BM_IdMapBuild(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const StringPool ids = random_ids(n);
  for (auto _ : state) benchmark::DoNotOptimize(IdMap::build(ids, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IdMapBuild)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_IdMapFind(benchmark::State& state) {
  const std::uint32_t n = 100000;
  const StringPool ids = random_ids(n);
  const IdMap m = IdMap::build(ids, n);
  std::uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(ids[i]));
    // 7919 shares no factor with 100000, so the walk visits all ids once before it repeats, in
    // distant jumps: 0, 7919, 15838 and, after 13 steps, 2947.
    i = (i + 7919) % n;
  }
}
BENCHMARK(BM_IdMapFind);

void BM_NumericRange(benchmark::State& state) {
  // 1M documents over 10000 keys; the range covers state.range(0) keys.
  std::map<std::int64_t, Roaring> by_key;
  // Each key gets 100 documents spread over the whole id range: key 3 holds 3, 10003, 20003 and so
  // on.
  for (std::uint32_t d = 0; d < 1000000; ++d) by_key[d % 10000].add(d);
  const auto idx = NumericFilterIndex::build(std::move(by_key));
  const std::int64_t width = state.range(0);
  for (auto _ : state) {
    // The upper bound is excluded, so exactly width keys match: width 1 hits key 100 and its 100
    // documents, width 5000 hits keys 100 to 5099 and 500000 documents.
    benchmark::DoNotOptimize(
        idx.range(NumericBound::included(100), NumericBound::excluded(100 + width)));
  }
}
BENCHMARK(BM_NumericRange)->Arg(1)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

std::vector<GeoIndexPoint> random_points(std::uint32_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-60, 60);
  std::uniform_real_distribution<double> lng(-180, 180);
  std::vector<GeoIndexPoint> points;
  points.reserve(n);
  // Braces evaluate left to right, so latitude is drawn before longitude. The document id is the
  // position, which is why callers can pass the number of points as the document count.
  for (std::uint32_t i = 0; i < n; ++i) points.push_back({lat(rng), lng(rng), i});
  return points;
}

void BM_GeoBuild(benchmark::State& state) {
  const auto points = random_points(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(GeoIndex::build(points, static_cast<std::uint32_t>(points.size())));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GeoBuild)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_GeoRect(benchmark::State& state) {
  const auto points = random_points(1000000);
  const auto g = GeoIndex::build(points, 1000000);
  // The argument is in tenths of a degree: 1 gives 0.1, a box from 9.9 to 10.1 and 19.9 to 20.1.
  // At about 23 points per square degree, the three arguments should find around 1, 93 and 9300
  // documents.
  const double half = static_cast<double>(state.range(0)) / 10.0;  // degrees
  std::uint64_t hits = 0;
  for (auto _ : state) {
    const Roaring r = g.rect_docs({10 - half, 10 + half, 20 - half, 20 + half});
    hits = r.cardinality();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_GeoRect)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_GeoNearest100(benchmark::State& state) {
  const auto points = random_points(1000000);
  const auto g = GeoIndex::build(points, 1000000);
  for (auto _ : state) {
    // A new walk per pass, since next() advances it; the cost of starting the walk is therefore
    // part of the result.
    auto walk = g.nearest(10, 20);
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(walk.next());
  }
}
BENCHMARK(BM_GeoNearest100)->Unit(benchmark::kMicrosecond);

void BM_MemoryBreakdown(benchmark::State& state) {
  // 100k documents, 10000 string values and 10000 numeric keys.
  const std::uint32_t n = 100000;
  IndexSegment s;
  s.docs.ids = random_ids(n);
  s.docs.doc_count = n;
  // Takes no arguments, so the ids and doc_count it works from must be set first.
  s.derive_id_map();
  s.all_docs = all_docs_bitmap(n);
  std::vector<std::pair<std::string, Roaring>> values;
  std::map<std::int64_t, Roaring> keys;
  for (std::uint32_t v = 0; v < 10000; ++v) {
    Roaring docs;
    // Steps by the number of values, so each one gets 10 documents: value 7 holds 7, 10007, ...,
    // 90007. The string value and the numeric key of the same number share this set.
    for (std::uint32_t d = v; d < n; d += 10000) docs.add(d);
    values.emplace_back("value-" + std::to_string(v), docs);
    keys[v] = docs;
  }
  s.string_filters[0] = StringFilterIndex::build(std::move(values));
  s.numeric_filters[1] = NumericFilterIndex::build(std::move(keys));
  for (auto _ : state) benchmark::DoNotOptimize(s.memory_breakdown());
}
BENCHMARK(BM_MemoryBreakdown)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvex::index

BENCHMARK_MAIN();
