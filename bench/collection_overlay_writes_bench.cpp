// Overlay writes one at a time, each a new snapshot as a realtime collection publishes it:
// deletes and rewrites of documents in the middle of an overlay of N documents, and appends.
//
//   Delete/N/K:  K deletes from the middle of N documents (K = 0.6 N: the overlay ends at 0.4 N
//                and its empty slots are closed up once on the way).
//   Rewrite/N/K: K rewrites of the middle half (the overlay stays at N; K = 2 N closes up
//                twice).
//   Append/N/K:  K new documents written onto N.
// Figures are per write. HALVEX_BENCH_OPS=k runs k writes instead of K (to compare a build whose
// writes cost O(N) each within a bearable time).
//
//   build/<dir>/bench/collection_overlay_writes_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collection/overlay.hpp"

namespace {

using namespace halvex;
using collection::DocPtr;
using collection::Overlay;

std::string id_of(std::size_t i) { return "doc-" + std::to_string(i); }

DocPtr make_doc(std::string id, std::size_t version) {
  schema::TypedDocument d;
  d.id = std::move(id);
  d.field_ids = {0, 1};
  d.values = {schema::FieldValue("a title of some words " + std::to_string(version)),
              schema::FieldValue(static_cast<std::int32_t>(version))};
  return std::make_shared<const schema::TypedDocument>(std::move(d));
}

const Overlay& overlay_of(std::size_t n) {
  static std::map<std::size_t, Overlay> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Overlay o;
  for (std::size_t i = 0; i < n; ++i) o = o.apply_upsert(make_doc(id_of(i), i));
  return cache.emplace(n, std::move(o)).first->second;
}

std::size_t ops(const benchmark::State& state) {
  if (const char* v = std::getenv("HALVEX_BENCH_OPS")) return std::strtoull(v, nullptr, 10);
  return static_cast<std::size_t>(state.range(1));
}

// Time per write.
void per_write(benchmark::State& state, std::size_t k) {
  state.counters["per_write"] =
      benchmark::Counter(static_cast<double>(state.iterations() * k),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each write publishes a new snapshot and releases the one before, as the collection does.
void BM_Delete(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t k = std::min(ops(state), n - n / 5);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < k; ++i) ids.push_back(id_of(n / 5 + i));
  const Overlay& base = overlay_of(n);
  for (auto _ : state) {
    auto current = std::make_shared<const Overlay>(base);
    for (const std::string& id : ids) current = std::make_shared<const Overlay>(current->apply_delete(id));
    benchmark::DoNotOptimize(current);
  }
  per_write(state, k);
}

void BM_Rewrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t k = ops(state);
  std::vector<DocPtr> docs;
  for (std::size_t i = 0; i < k; ++i) docs.push_back(make_doc(id_of(n / 4 + i % (n / 2)), n + i));
  const Overlay& base = overlay_of(n);
  for (auto _ : state) {
    auto current = std::make_shared<const Overlay>(base);
    for (const DocPtr& d : docs) current = std::make_shared<const Overlay>(current->apply_upsert(d));
    benchmark::DoNotOptimize(current);
  }
  per_write(state, k);
}

void BM_Append(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t k = ops(state);
  std::vector<DocPtr> docs;
  for (std::size_t i = 0; i < k; ++i) docs.push_back(make_doc(id_of(n + i), n + i));
  const Overlay& base = overlay_of(n);
  for (auto _ : state) {
    auto current = std::make_shared<const Overlay>(base);
    for (const DocPtr& d : docs) current = std::make_shared<const Overlay>(current->apply_upsert(d));
    benchmark::DoNotOptimize(current);
  }
  per_write(state, k);
}

}  // namespace

BENCHMARK(BM_Delete)->Args({10000, 6000})->Args({100000, 60000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rewrite)->Args({10000, 20000})->Args({100000, 200000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append)->Args({10000, 1000})->Args({100000, 10000})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
