// One batch import into a batch collection of a product catalogue: the one-segment rebuild
// made by merging (rebuild_with_documents) against the build from every document read back.
//
// Arguments: stored documents, new documents, replaced (the new documents' share, in percent,
// that replace stored ones), mode (0 merge, 1 read back and build). CPU time over all threads
// is reported beside wall time: on a shared machine the wall time depends on the share the
// scheduler grants. Phase times come from the last "index build timing" event. BENCH_REPEAT=n
// runs the step n times per iteration (for a profiler; cpu_s then covers all of them).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <string>

#include "builder/build_segment.hpp"
#include "builder/segment_merge.hpp"
#include "catalogue_gen.hpp"
#include "common/log_capture.hpp"

namespace {

using halvex::bench::CatalogueGenerator;

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const std::vector<halvex::schema::TypedDocument>& catalogue(std::size_t n) {
  static std::map<std::size_t, std::vector<halvex::schema::TypedDocument>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    CatalogueGenerator gen(7);
    it = cache.emplace(n, gen.documents(n)).first;
  }
  return it->second;
}

void BM_ImportStep(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  const auto added = static_cast<std::size_t>(state.range(1));
  const auto replaced_pct = static_cast<std::size_t>(state.range(2));
  const bool merge = state.range(3) == 0;
  const auto schema = std::make_shared<const halvex::schema::Schema>(CatalogueGenerator::schema());
  const auto& all = catalogue(stored + added);
  halvex::log::LogCapture capture("info");
  std::vector<halvex::schema::TypedDocument> first(all.begin(), all.begin() + stored);
  const halvex::index::IndexBundle bundle = halvex::index::IndexBundle::from_segment(
      halvex::builder::build_segment(*schema, std::move(first)), schema);
  // The new documents; the replacing ones take ids of stored documents spread over them.
  std::vector<halvex::schema::TypedDocument> batch(all.begin() + stored, all.end());
  const std::size_t replacing = added * replaced_pct / 100;
  for (std::size_t i = 0; i < replacing; ++i) {
    batch[i].id = all[(i * 7919) % stored].id;
  }
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<halvex::schema::TypedDocument> docs = batch;
    const double cpu_before = process_cpu_s();
    state.ResumeTiming();
    halvex::index::IndexSegment seg;
    const char* repeat_text = std::getenv("BENCH_REPEAT");
    for (int repeat = repeat_text != nullptr ? std::atoi(repeat_text) : 1; repeat > 1; --repeat) {
      seg = halvex::builder::rebuild_with_documents(*schema, bundle, std::nullopt, batch);
    }
    if (merge) {
      seg = halvex::builder::rebuild_with_documents(*schema, bundle, std::nullopt, std::move(docs));
    } else {
      // The former path: every live document read back, then one build.
      std::vector<halvex::builder::MergeSource> sources;
      Roaring dropped;
      const auto& s0 = *bundle.segments[0];
      for (const auto& d : docs) {
        if (auto n = s0.find_document(d.id)) dropped.add(*n);
      }
      sources.push_back({&s0, &dropped});
      auto live = halvex::builder::kept_documents(sources);
      for (auto& d : docs) live.push_back(std::move(d));
      seg = halvex::builder::build_segment(*schema, std::move(live));
    }
    state.PauseTiming();
    cpu_s = process_cpu_s() - cpu_before;
    { auto gone = std::move(seg); }
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = cpu_s;
  const auto timing = capture.find("index build timing");
  if (!timing.empty()) {
    for (const char* phase : {"total_ms", "docstore_ms", "merge_ms", "symspell_ms", "fst_ms",
                              "sort_ms", "partition_ms"}) {
      state.counters[phase] = std::stod(timing.back().field(phase));
    }
  }
}
BENCHMARK(BM_ImportStep)
    ->ArgsProduct({{100'000, 1'000'000}, {1'000, 10'000}, {0, 50}, {0, 1}})
    ->ArgNames({"stored", "added", "replaced", "rebuild"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
