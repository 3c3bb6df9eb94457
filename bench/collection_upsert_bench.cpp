// Realtime upserts: 10 000 single-document upserts from 8 threads into one collection, each
// checked visible in the overlay when its call returns.
//
// Arg 0: no overlay store; 1: a sink that drops operations (the queue hand-off alone);
// 2: the real SQLite overlay store with a 1000 ms flush interval. With the store, after the
// timed upserts the benchmark polls the store (untimed): one flush interval (+ 50 ms) after
// the first upsert it counts the store's documents (`in_store_after_interval`, expected
// 10000), and it records when the store first held all of them (`all_stored_after_ms`).
//
//   build/<dir>/bench/collection_upsert_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "collection/collection.hpp"
#include "collection/store_overlay_sink.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/overlay_store_flush.hpp"
#include "schema/schema_def.hpp"

namespace {

using namespace halvex;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kTotal = 10000;
constexpr std::uint64_t kFlushIntervalMs = 1000;

std::shared_ptr<const schema::Schema> bench_schema() {
  schema::Schema s;
  s.name = "bench";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef rank;
  rank.name = "rank";
  rank.type = schema::FieldType::Int32;
  s.fields = {title, rank};
  s.index_mode = schema::IndexMode::Realtime;
  s.prepare();
  return std::make_shared<const schema::Schema>(std::move(s));
}

struct NullSink : collection::OverlaySink {
  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>>, std::vector<std::string>,
             std::shared_ptr<const schema::Schema>) override {
    return true;
  }
  bool purge(std::vector<std::string>) override { return true; }
};

std::size_t stored_documents(persistence::OverlayStore& store) {
  std::size_t n = 0;
  (void)store.read_all([&](std::string_view, persistence::Bytes) { ++n; }, [](std::string_view) {});
  return n;
}

void BM_RealtimeUpserts(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  auto schema = bench_schema();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("halvex-upsert-bench-" + std::to_string(::getpid()));
  std::uint64_t invisible = 0;
  std::uint64_t in_store = 0;
  double stored_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<collection::OverlaySink> sink;
    std::shared_ptr<persistence::OverlayStore> store;
    persistence::OverlayFlushTask task;
    if (mode == 1) sink = std::make_shared<NullSink>();
    if (mode == 2) {
      std::filesystem::remove_all(dir);
      auto opened = persistence::OverlayStore::open(dir, "bench");
      if (!opened) {
        state.SkipWithError(opened.error().message.c_str());
        return;
      }
      store = *opened;
      auto flush = persistence::spawn_overlay_flush_task(store, kFlushIntervalMs);
      if (!flush) {
        state.SkipWithError(flush.error().message.c_str());
        return;
      }
      task = flush->task;
      sink = std::make_shared<collection::StoreOverlaySink>(std::move(*flush));
    }
    auto c = std::make_shared<collection::Collection>(schema, std::nullopt, sink);
    std::atomic<std::uint64_t> missing{0};
    const auto first = Clock::now();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kTotal; i += kThreads) {
          schema::TypedDocument d;
          d.id = "doc-" + std::to_string(i);
          d.field_ids = {0, 1};
          d.values = {schema::FieldValue(std::string("title of document ") + std::to_string(i)),
                      schema::FieldValue(std::int32_t{i})};
          std::string id = d.id;
          (void)c->overlay_upsert(std::move(d));
          if (c->current_overlay()->get(id) == nullptr) missing.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    state.PauseTiming();
    invisible += missing.load();
    if (c->num_documents() != kTotal) state.SkipWithError("lost upserts");
    if (store) {
      // Polls the store: when did it first hold every document, and how many did it hold one
      // flush interval (plus 50 ms) after the first upsert?
      const auto due = first + std::chrono::milliseconds(kFlushIntervalMs + 50);
      std::optional<std::size_t> at_due;
      for (;;) {
        const auto now = Clock::now();
        const std::size_t count = stored_documents(*store);
        if (!at_due && now >= due) at_due = count;
        if (count >= static_cast<std::size_t>(kTotal)) {
          stored_ms += std::chrono::duration<double, std::milli>(now - first).count();
          break;
        }
        if (now - first > std::chrono::seconds(30)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!at_due) std::this_thread::sleep_until(due), at_due = stored_documents(*store);
      in_store += *at_due;
    }
    c.reset();
    sink.reset();  // closes the queue; the task ends and releases the store
    store.reset();
    task.wait_until(Clock::now() + std::chrono::seconds(30));
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  state.counters["threads"] = kThreads;
  state.counters["upserts_per_s"] =
      benchmark::Counter(static_cast<double>(kTotal) * n, benchmark::Counter::kIsRate);
  state.counters["invisible_after_return"] = static_cast<double>(invisible);
  if (mode == 2) {
    state.counters["in_store_after_interval"] = static_cast<double>(in_store) / n;
    state.counters["all_stored_after_ms"] = stored_ms / n;
  }
}
BENCHMARK(BM_RealtimeUpserts)
    ->ArgName("sink")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
// Each iteration also waits a flush interval (untimed).
BENCHMARK(BM_RealtimeUpserts)
    ->ArgName("sink")
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
