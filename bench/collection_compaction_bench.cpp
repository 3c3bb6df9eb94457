// Overlay compaction into a large collection: a realtime collection holding 1 000 000
// catalogue documents in one segment takes 10 000 overlay upserts (half of them replacing
// stored ids), then compact_overlay folds them into a new segment; the new bundle is then
// saved to a temporary data directory. Reports the fold (build) and the save separately.
//
//   build/<dir>/bench/collection_compaction_bench [--benchmark_filter=...]
//   HALVEX_COMPACTION_BASE=<n> overrides the 1 000 000 stored documents.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "catalogue_gen.hpp"
#include "builder/build_segment.hpp"
#include "collection/collection.hpp"
#include "persistence/bundle_persist.hpp"

namespace {

using namespace halvex;
using Clock = std::chrono::steady_clock;

std::size_t base_documents() {
  if (const char* v = std::getenv("HALVEX_COMPACTION_BASE")) {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 1'000'000;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CompactOverlayIntoLargeCollection(benchmark::State& state) {
  constexpr std::size_t kOverlay = 10'000;
  const std::size_t base = base_documents();
  schema::Schema s = bench::CatalogueGenerator::schema();
  s.index_mode = schema::IndexMode::Realtime;
  auto shared = std::make_shared<const schema::Schema>(std::move(s));

  bench::CatalogueGenerator gen(7);
  // Documents base .. base + kOverlay: the first half of the overlay replaces stored ids.
  std::vector<schema::TypedDocument> all = gen.documents(base + kOverlay / 2);
  std::vector<schema::TypedDocument> overlay_docs(
      std::make_move_iterator(all.end() - static_cast<std::ptrdiff_t>(kOverlay)),
      std::make_move_iterator(all.end()));
  all.resize(base);
  for (std::size_t i = 0; i < kOverlay / 2; ++i) overlay_docs[i].id = "p" + std::to_string(i * 7);

  const auto build_start = Clock::now();
  const index::IndexBundle stored = index::IndexBundle::from_segment(
      builder::build_segment(*shared, std::move(all)), shared);
  const double base_build_s = seconds_since(build_start);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("halvex-compaction-bench-" + std::to_string(::getpid()));
  double fold_s = 0;
  double save_s = 0;
  std::uint64_t folded = 0;
  std::uint32_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_shared<collection::Collection>(shared, std::nullopt);
    c->store_bundle(stored);  // shares the stored segment
    for (const auto& d : overlay_docs) {
      if (!c->overlay_upsert(d)) state.SkipWithError("upsert refused");
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();

    const auto fold_start = Clock::now();
    collection::CompactionResult r = c->compact_overlay();
    fold_s += seconds_since(fold_start);
    const auto save_start = Clock::now();
    auto saved = persistence::persist_bundle(dir.string(), c->name(), *c->current_bundle());
    save_s += seconds_since(save_start);

    state.PauseTiming();
    if (!saved) state.SkipWithError(saved.error().message.c_str());
    folded += r.docs_compacted;
    total = r.total_docs;
    c.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  state.counters["base_docs"] = static_cast<double>(base);
  state.counters["base_build_s"] = base_build_s;
  state.counters["fold_s"] = fold_s / n;
  state.counters["save_s"] = save_s / n;
  state.counters["docs_compacted"] = static_cast<double>(folded) / n;
  state.counters["total_docs"] = total;
}
BENCHMARK(BM_CompactOverlayIntoLargeCollection)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
