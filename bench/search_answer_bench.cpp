// Writing a search answer with and without its byte budget counted: 10 and 250 hits of about
// 600 bytes and one facet of 20 values, compact text and the JSON value form, one core.
//
//   build/release/bench/search_answer_bench
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "common/allocator.hpp"
#include "search/answer_budget.hpp"
#include "search/response_json.hpp"

namespace {

using namespace halvex::search;

// Measures what counting an answer's bytes adds to writing it. One synthetic response is built per
// run, outside the timed loop, and then either written as text or turned into a JSON value, with a
// budget or without one. Both benchmarks take the hit count and a 0/1 counted flag, so runs with
// the same hit count differ only in the counting.
SearchResponse answer(std::size_t hits) {
  SearchResponse r;
  r.page = 1;
  r.per_page = hits;
  r.found = hits;
  for (std::size_t i = 0; i < hits; ++i) {
    SearchHit hit;
    hit.set_document(boost::json::object{{"id", std::to_string(i)},
                                         {"title", "a river book " + std::to_string(i)},
                                         {"body", std::string(500, 'x')},
                                         {"year", 1990 + static_cast<int>(i % 30)}});
    hit.text_match = 1000 + i;
    r.hits.push_back(std::move(hit));
  }
  halvex::index::FacetCounts f;
  f.field_name = "tags";
  for (int v = 0; v < 20; ++v) {
    const std::string value = "tag-" + std::to_string(v);
    // The counts fall from 100 for tag-0 to 81 for tag-19, so the facet values are already in
    // descending order.
    f.counts.push_back(
        {.value = value, .highlighted = value, .parent = std::nullopt, .count = 100u - v});
  }
  r.facet_counts.push_back(std::move(f));
  return r;
}

void BM_WriteAnswer(benchmark::State& state) {
  const SearchResponse made = answer(static_cast<std::size_t>(state.range(0)));
  const bool counted = state.range(1) != 0;
  for (auto _ : state) {
    // The text writer consumes its argument, so each pass needs its own copy. Both branches pay
    // for that copy, which leaves the difference between them to the budget.
    SearchResponse r = made;
    if (counted) {
      // 64 MiB is far above the roughly 150 KB of 250 hits, so the run measures the counting and
      // not a refusal.
      AnswerBudget budget(64ull << 20);
      auto text = write_search_response(std::move(r), budget);
      benchmark::DoNotOptimize(text);
    } else {
      auto text = write_search_response(std::move(r));
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(BM_WriteAnswer)->ArgNames({"hits", "counted"})->ArgsProduct({{10, 250}, {0, 1}});

void BM_AnswerValue(benchmark::State& state) {
  const SearchResponse made = answer(static_cast<std::size_t>(state.range(0)));
  const bool counted = state.range(1) != 0;
  for (auto _ : state) {
    // Constructed in both modes; only the pointer passed below decides whether it is used.
    AnswerBudget budget(64ull << 20);
    auto value = search_response_to_json(made, counted ? &budget : nullptr);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AnswerValue)->ArgNames({"hits", "counted"})->ArgsProduct({{10, 250}, {0, 1}});

}  // namespace

// The server's malloc settings: answers of a few hundred KB stay on the heap.
int main(int argc, char** argv) {
  // Has to run before the benchmarks allocate their answers, which is why main is written out
  // here.
  halvex::common::configure_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
