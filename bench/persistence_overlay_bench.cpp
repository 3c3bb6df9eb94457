// Overlay store: the flush transaction, and single-document operations through the queue.
//
//   BM_OverlayFlushTransaction/10000   one transaction of 10000 upserts (durable commit)
//   BM_OverlayQueueToStore/10000       10000 offers, one by one, until all are in the store
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "persistence/overlay_store.hpp"
#include "persistence/overlay_store_flush.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvex;
using persistence::OverlayOp;
using Clock = std::chrono::steady_clock;

// Compares two ways into the overlay store with the same generated upserts: one direct flush of
// the whole batch, and single offers through a queue that a background task empties. Both work in
// a directory of their own that is removed at the end. The queue benchmark learns that the
// documents have landed by counting them in the store, then shuts down the sender, task and store
// in that order before it deletes the files.
std::shared_ptr<const schema::Schema> bench_schema() {
  auto s = std::make_shared<schema::Schema>();
  s->name = "bench";
  for (auto [name, type] : {std::pair{"title", schema::FieldType::String},
                            std::pair{"body", schema::FieldType::Text},
                            std::pair{"year", schema::FieldType::Int32},
                            std::pair{"price", schema::FieldType::Float64}}) {
    schema::FieldDef f;
    f.name = name;
    f.type = type;
    s->fields.push_back(f);
  }
  s->prepare();
  return s;
}

// All operations share one schema object and each owns its document. For i = 27 the body is 200
// times "b", the year 1927 and the price 36.99.
std::vector<OverlayOp> make_ops(std::size_t n, const std::shared_ptr<const schema::Schema>& s) {
  std::vector<OverlayOp> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto doc = std::make_shared<schema::TypedDocument>();
    doc->id = "doc-" + std::to_string(i);
    // Positions in bench_schema(): title, body, year, price. The values must keep that order and
    // those types.
    doc->field_ids = {0, 1, 2, 3};
    doc->values = {std::string("Title number ") + std::to_string(i),
                   std::string(200, static_cast<char>('a' + i % 26)),
                   static_cast<std::int32_t>(1900 + i % 120), 9.99 + static_cast<double>(i)};
    ops.push_back({OverlayOp::Upsert{std::move(doc), s}});
  }
  return ops;
}

// The process id keeps two runs at the same time apart. Removing before creating guarantees an
// empty directory even if an earlier process with that id left one behind.
fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() /
                 (std::string("hx_overlay_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Counts by reading the whole store, so a call costs more as the store fills. Only the first
// callback counts; entries passed to the second are ignored.
std::size_t stored_docs(persistence::OverlayStore& store) {
  std::size_t n = 0;
  (void)store.read_all([&](std::string_view, persistence::Bytes) { ++n; },
                       [](std::string_view) {});
  return n;
}

void BM_OverlayFlushTransaction(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path dir = fresh_dir("flush");
  auto store = *persistence::OverlayStore::open(dir, "bench");
  const auto ops = make_ops(n, bench_schema());
  for (auto _ : state) {
    // The same operations are flushed in each iteration, so only the first pass brings new ids and
    // later passes repeat them.
    if (!store->flush(ops)) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // The store must let go of its files before the directory is removed.
  store.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_OverlayFlushTransaction)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from the first offer until every document is in the store, with a 1000 ms interval:
// the batch commits once, one interval after the first offer.
void BM_OverlayQueueToStore(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kIntervalMs = 1000;
  const auto schema = bench_schema();
  double offer_ms = 0;
  double land_ms = 0;
  for (auto _ : state) {
    // Directory, store, task and documents are new for each iteration and prepared off the clock.
    // Without a fresh store the count would already be reached by the previous iteration's
    // documents.
    state.PauseTiming();
    const fs::path dir = fresh_dir("queue");
    auto store = *persistence::OverlayStore::open(dir, "bench");
    auto flush = *persistence::spawn_overlay_flush_task(store, kIntervalMs);
    auto ops = make_ops(n, schema);
    state.ResumeTiming();
    // One start serves both figures, so the landing time includes the time spent offering.
    const auto start = Clock::now();
    for (auto& op : ops) {
      if (flush.sender.offer(std::move(op)) != persistence::OfferStatus::Queued) {
        state.SkipWithError("offer refused");
      }
    }
    offer_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    while (stored_docs(*store) < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The poll above scans the store and sleeps 2 ms between scans, so the figure can be late by
    // about one such round.
    land_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    // Closing the sender comes first so that no more operations can arrive, then the task gets up
    // to 30 seconds to end. Only after that are the store handle and its directory given up.
    flush.sender.close();
    flush.task.wait_until(Clock::now() + std::chrono::seconds(30));
    store.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["offer_ms"] = offer_ms / iterations;
  // An average of 1040 ms here leaves 40 ms as write_ms, with the interval of 1000 ms taken off.
  state.counters["land_ms"] = land_ms / iterations;
  // What landing took beyond the interval: the one transaction's write.
  state.counters["write_ms"] = land_ms / iterations - static_cast<double>(kIntervalMs);
  state.counters["interval_ms"] = static_cast<double>(kIntervalMs);
}
// Each iteration waits out the flush interval, so the count is fixed at three.
BENCHMARK(BM_OverlayQueueToStore)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
