// Highlighting one 200-word text with three query terms, stemmed and plain field, one core.
//
//   build/release/bench/search_highlight_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "search/highlight.hpp"

namespace {

using namespace halvex::search;

// Times highlighting of one generated text and reports it as bytes per second. The text comes from
// a fixed seed, so the stemmed and plain runs read the same words; only the field's stem flag and
// the form of the query terms change.
std::string text_of(std::size_t words) {
  static const char* vocabulary[] = {
      "running", "Shoes",       "trail",  "waterproof", "Lightweight", "cushioned", "grip", "road",
      "race",    "comfortable", "Éclair", "outsole",    "breathable",  "mesh",      "upper"};
  std::mt19937 rng(5);
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += vocabulary[rng() % std::size(vocabulary)];
  }
  return out;
}

void BM_HighlightText(benchmark::State& state) {
  const std::string text = text_of(200);
  const bool stem = state.range(0) != 0;
  // Terms must be in the form the field's words take after analysis: "running" is looked up as
  // "run" when stemming is on and as itself when it is off.
  const QueryTermSet terms =
      stem ? QueryTermSet{"run", "shoe", "trail"} : QueryTermSet{"running", "shoes", "trail"};
  const HighlightField field{"title", stem};
  const HighlightOptions options;
  for (auto _ : state) {
    auto h = highlight_text(text, field, terms, options);
    benchmark::DoNotOptimize(h);
  }
  // size() counts UTF-8 bytes, so the accented capital in the vocabulary adds two.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HighlightText)->ArgName("stem")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
