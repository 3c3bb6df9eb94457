// Hot-path costs of the metrics record: a computed search's recording, family look-ups of known
// label sets under contention, and a scrape.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "observability/metrics.hpp"

namespace {

using halvex::observability::Metrics;
using halvex::observability::QueryLabels;

// Measures the metrics record in two ways. The recording benchmarks share one process-wide
// instance, created on first use, so their threads contend for the same counters and families. The
// scrape and percentile benchmarks each fill an instance of their own before the timed loop, which
// keeps their contents independent of what ran earlier.
Metrics& shared_metrics() {
  static Metrics m;
  return m;
}

// What the search endpoint does per computed answer.
void BM_RecordSearch(benchmark::State& state) {
  Metrics& m = shared_metrics();
  // Four label sets at most: with 8 threads, threads 0 and 4 update the same entry, while with 4
  // threads each has its own. The labels are built before the loop so that string building is not
  // timed.
  const QueryLabels labels{"collection_" + std::to_string(state.thread_index() % 4), "text"};
  const auto elapsed = std::chrono::microseconds(1200);
  for (auto _ : state) {
    m.record_query(elapsed);
    m.query_collection->get_or_create(labels).inc();
    m.query_collection_duration_seconds->get_or_create(labels).observe(0.0012);
  }
}
BENCHMARK(BM_RecordSearch)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_CounterInc(benchmark::State& state) {
  Metrics& m = shared_metrics();
  for (auto _ : state) m.tcp_connections.inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();

void BM_FamilyLookup(benchmark::State& state) {
  Metrics& m = shared_metrics();
  const QueryLabels labels{"books", "hybrid"};
  for (auto _ : state) m.query_collection->get_or_create(labels).inc();
}
BENCHMARK(BM_FamilyLookup)->Threads(1)->Threads(8)->UseRealTime();

// A scrape with 100 collections in every per-collection family and a full latency window.
void BM_Scrape(benchmark::State& state) {
  Metrics m;
  for (int c = 0; c < 100; ++c) {
    const std::string name = "collection_" + std::to_string(c);
    m.collection_documents->get_or_create({name}).set(c);
    m.query_collection->get_or_create({name, "text"}).inc();
    m.query_collection_duration_seconds->get_or_create({name, "text"}).observe(0.003);
    m.compaction_duration_seconds->get_or_create({name}).observe(2);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = m.encode();
    // The size is kept from the last pass and reported, so that a time can be read against the
    // length of text it produced.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

void BM_LatencyPercentiles(benchmark::State& state) {
  Metrics m;
  // 7919 shares no factor with 100000, so the 10000 latencies are all different and arrive out of
  // order: i = 12 gives 95028 and i = 13 gives 2947.
  for (int i = 0; i < 10000; ++i) m.record_query(std::chrono::microseconds((i * 7919) % 100000));
  for (auto _ : state) benchmark::DoNotOptimize(m.latency_percentiles());
}
BENCHMARK(BM_LatencyPercentiles);

}  // namespace

BENCHMARK_MAIN();
