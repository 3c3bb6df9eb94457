// build_segment throughput and peak memory on a product catalogue, and the cost of a
// realtime-sized batch.
//
// Peak memory: the kernel's resident high-water mark is reset (clear_refs 5) right before the
// build; the counter peak_added_mb is the high-water mark less the resident size before the
// build, which already holds the input documents. peak_ratio divides it by the segment's
// memory_breakdown total.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "builder/build_segment.hpp"
#include "catalogue_gen.hpp"
#include "common/log_capture.hpp"
#include "million_catalogue_gen.hpp"

namespace {

using halvex::bench::CatalogueGenerator;

const std::vector<halvex::schema::TypedDocument>& catalogue(std::size_t n) {
  static std::map<std::size_t, std::vector<halvex::schema::TypedDocument>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    CatalogueGenerator gen(7);
    it = cache.emplace(n, gen.documents(n)).first;
  }
  return it->second;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"), as bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_BuildCatalogue(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto workers = static_cast<unsigned>(state.range(1));
  const halvex::schema::Schema schema = CatalogueGenerator::schema();
  const auto& docs = catalogue(n);
  halvex::log::LogCapture capture("info");
  double ratio = 0;
  double added_mb = 0;
  double segment_mb = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<halvex::schema::TypedDocument> batch = docs;
    reset_peak();
    const std::uint64_t before = status_bytes("VmRSS");
    const double cpu_before = process_cpu_s();
    state.ResumeTiming();
    halvex::index::IndexSegment seg =
        halvex::builder::build_segment(schema, std::move(batch), std::nullopt, std::nullopt,
                                       halvex::builder::BuildOptions{.workers = workers});
    state.PauseTiming();
    cpu_s = process_cpu_s() - cpu_before;
    // The high-water mark is updated lazily; the current size bounds it from below.
    const std::uint64_t peak = std::max(status_bytes("VmHWM"), status_bytes("VmRSS"));
    const std::uint64_t total = seg.memory_breakdown().total_bytes;
    const std::uint64_t added = peak > before ? peak - before : 0;
    added_mb = static_cast<double>(added) / (1 << 20);
    segment_mb = static_cast<double>(total) / (1 << 20);
    ratio = static_cast<double>(added) / static_cast<double>(total);
    { auto gone = std::move(seg); }
    state.ResumeTiming();
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_added_mb"] = added_mb;
  state.counters["segment_mb"] = segment_mb;
  state.counters["peak_ratio"] = ratio;
  // CPU seconds of the last build over all threads: on a shared machine wall time depends on
  // the share the scheduler grants, while this does not.
  state.counters["cpu_s"] = cpu_s;
  state.counters["docs_per_cpu_s"] = cpu_s > 0 ? static_cast<double>(n) / cpu_s : 0;
  // Phase times of the last build, from its "index build timing" event.
  const auto timing = capture.find("index build timing");
  if (!timing.empty()) {
    for (const char* phase :
         {"partition_ms", "docstore_ms", "merge_ms", "symspell_ms", "fst_ms", "sort_ms"}) {
      state.counters[phase] = std::stod(timing.back().field(phase));
    }
  }
}
BENCHMARK(BM_BuildCatalogue)
    ->ArgsProduct({{1'000'000}, {1, 2, 8}})
    ->ArgNames({"docs", "workers"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildCatalogue)
    ->ArgsProduct({{100'000}, {1, 8}})
    ->ArgNames({"docs", "workers"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Small enough to profile under callgrind.
BENCHMARK(BM_BuildCatalogue)
    ->Args({10'000, 1})
    ->ArgNames({"docs", "workers"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A realtime write batch: the per-build costs (pool, events, finishing) must stay small.
void BM_BuildSmallBatch(benchmark::State& state) {
  const halvex::schema::Schema schema = CatalogueGenerator::schema();
  const auto& docs = catalogue(100);
  halvex::log::LogCapture capture("info");
  // pooled:0 builds on the calling thread (the default for 100 documents), pooled:1 starts
  // the pool anyway, to show what the inline path saves.
  halvex::builder::BuildOptions options;
  if (state.range(0) == 1) options.inline_max_docs = 0;
  for (auto _ : state) {
    std::vector<halvex::schema::TypedDocument> batch = docs;
    halvex::index::IndexSegment seg = halvex::builder::build_segment(
        schema, std::move(batch), std::nullopt, std::nullopt, options);
    benchmark::DoNotOptimize(seg);
  }
  std::map<std::string, double> sums;
  const auto timing = capture.find("index build timing");
  for (const auto& ev : timing) {
    for (const char* phase : {"partition_ms", "docstore_ms", "merge_ms", "symspell_ms", "fst_ms",
                              "sort_ms", "total_ms"}) {
      sums[phase] += std::stod(ev.field(phase));
    }
  }
  for (const auto& [phase, sum] : sums) {
    state.counters[phase] = sum / static_cast<double>(timing.size());
  }
}
BENCHMARK(BM_BuildSmallBatch)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pooled")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The import benchmark's catalogue, built as one write of `docs` documents builds it in the
// server (workers 0: default options).
void BM_BuildImportBatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  static const halvex::schema::Schema schema = halvex::bench::MillionCatalogue::schema();
  static std::map<std::size_t, std::vector<halvex::schema::TypedDocument>> cache;
  auto it = cache.find(n);
  if (it == cache.end())
    it = cache.emplace(n, halvex::bench::MillionCatalogue().documents(n)).first;
  const auto& docs = it->second;
  halvex::builder::BuildOptions options;
  options.workers = static_cast<unsigned>(state.range(1));
  options.min_chunk_docs = static_cast<std::size_t>(state.range(2));
  halvex::log::LogCapture capture("info");
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<halvex::schema::TypedDocument> batch = docs;
    const double cpu_before = process_cpu_s();
    state.ResumeTiming();
    halvex::index::IndexSegment seg = halvex::builder::build_segment(
        schema, std::move(batch), std::nullopt, std::nullopt, options);
    state.PauseTiming();
    cpu_s += process_cpu_s() - cpu_before;
    { auto gone = std::move(seg); }
    state.ResumeTiming();
  }
  // CPU milliseconds of one build over all threads: steadier than wall time on a busy machine.
  state.counters["cpu_ms"] = 1000 * cpu_s / static_cast<double>(state.iterations());
  std::map<std::string, double> sums;
  const auto timing = capture.find("index build timing");
  for (const auto& ev : timing) {
    for (const char* phase :
         {"partition_ms", "docstore_ms", "merge_ms", "symspell_ms", "fst_ms", "total_ms"}) {
      sums[phase] += std::stod(ev.field(phase));
    }
  }
  for (const auto& [phase, sum] : sums) {
    state.counters[phase] = sum / static_cast<double>(timing.size());
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
// workers:0 min_chunk:0 is what the server asks for; min_chunk:1 cuts one chunk per worker.
BENCHMARK(BM_BuildImportBatch)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {0}, {0, 1}})
    ->ArgsProduct({{1'000, 10'000}, {1, 2, 4}, {1}})
    ->ArgNames({"docs", "workers", "min_chunk"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
