// Realtime upserts: 10 000 single-document upserts from 8 threads into one collection, each
// checked visible in the overlay when its call returns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "collection/collection.hpp"
#include "schema/schema_def.hpp"

namespace {

using namespace halvex;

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
  void upsert(std::shared_ptr<const schema::TypedDocument>,
              std::shared_ptr<const schema::Schema>) override {}
  void remove(std::string) override {}
  void purge(std::vector<std::string>) override {}
};

void BM_RealtimeUpserts(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kTotal = 10000;
  const bool with_sink = state.range(0) != 0;
  auto schema = bench_schema();
  std::uint64_t invisible = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_shared<collection::Collection>(
        schema, std::nullopt, with_sink ? std::make_shared<NullSink>() : nullptr);
    std::atomic<std::uint64_t> missing{0};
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
    c.reset();
    state.ResumeTiming();
  }
  state.counters["upserts_per_s"] =
      benchmark::Counter(static_cast<double>(kTotal) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["invisible_after_return"] = static_cast<double>(invisible);
}
BENCHMARK(BM_RealtimeUpserts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
