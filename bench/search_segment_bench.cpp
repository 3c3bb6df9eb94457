// search_segment on a built product catalogue (HALVEX_BENCH_DOCS documents, default
// 200000): a two-word query with a typo and a prefix over title and description, a filtered
// q=* sorted by price, a typo-only word, and a fixed mix of the three. Reports median and p99
// per query in wall time and in the thread's CPU time (the CPU figures hold on a loaded
// machine), and the mean phase times of the responses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "catalogue_gen.hpp"
#include "search/search_segment.hpp"
#include "text/case_mapping.hpp"

namespace {

using halvex::bench::CatalogueGenerator;
using namespace halvex;

// Runs whole searches against one generated catalogue and reports latency percentiles and mean
// phase times. The fixture derives its queries from the titles and categories of the very
// documents it indexes, then builds the segment. Each benchmark passes run_queries a function that
// makes request number i; run_queries times the searches, collects the samples and publishes the
// counters. The fixture is a static shared by the benchmarks, so the segment is built once, before
// any timed loop.
struct Fixture {
  schema::Schema schema = CatalogueGenerator::schema();
  index::IndexSegment segment;
  std::vector<std::string> two_word;    // "<typo word> <prefix>"
  std::vector<std::string> typo_only;   // one word with two letters swapped
  std::vector<std::string> categories;  // filter values

  Fixture() {
    std::size_t n = 200000;
    if (const char* env = std::getenv("HALVEX_BENCH_DOCS")) n = std::strtoull(env, nullptr, 10);
    CatalogueGenerator gen(7);
    std::vector<schema::TypedDocument> docs = gen.documents(n);
    for (std::size_t i = 0; i < 64 && i < docs.size(); ++i) {
      // The step of 37 spreads the samples over the catalogue: i = 2 reads document 74. Field 0
      // must hold a string, as std::get throws otherwise.
      const auto& title = std::get<std::string>(docs[i * 37 % docs.size()].values[0].v);
      std::vector<std::string> words;
      std::string w;
      // The added space ends the last word, which would otherwise never be pushed.
      for (char c : title + " ") {
        if (c == ' ' || c == ',') {
          // Five bytes at least, so the swap of positions 1 and 2 and the three-byte prefix below
          // stay inside the word.
          if (w.size() >= 5) words.push_back(text::to_lowercase(w));
          w.clear();
        } else {
          w += c;
        }
      }
      // Skipping the whole sample keeps the three lists equally long, though they may end up with
      // fewer than 64 entries.
      if (words.size() < 2) continue;
      std::string typo = words[0];
      // "trail" becomes "taril"; with "shoes" as second word the query is then "taril sho".
      std::swap(typo[1], typo[2]);
      two_word.push_back(typo + " " + words[1].substr(0, 3));
      typo_only.push_back(typo);
      categories.push_back(std::get<std::string>(docs[i].values[3].v));
    }
    // The documents are moved away here, so the query strings had to be copied out first.
    segment = builder::build_segment(schema, std::move(docs));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Counts only time in which the calling thread runs, so waiting for a busy core does not show.
// Seconds and nanoseconds are joined as microseconds: 2 s and 500 000 ns give 2 000 500.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Sorts the caller's vector in place and needs at least one value, since size() - 1 would wrap on
// an empty one. For 2000 samples, 50 picks index 1000 and 99 picks index 1980; the cap matters at
// 100.
double percentile(std::vector<double>& v, std::size_t pct) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

// Calls make with indexes that cycle from 0 to variants - 1, so variants must not be zero. The
// samples cover the search alone, while the library's own loop time also includes making the
// request.
template <class MakeRequest>
void run_queries(benchmark::State& state, std::size_t variants, MakeRequest make) {
  Fixture& f = fixture();
  std::vector<double> us, cpu;
  // Room for each sample up front, so no reallocation falls between searches.
  us.reserve(state.max_iterations);
  cpu.reserve(state.max_iterations);
  double filter = 0, text = 0, facet = 0, sort = 0, found = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const search::SearchRequest r = make(f, i++ % variants);
    // The CPU clock is read outside the wall clock on both ends, so the CPU figure also holds the
    // small cost of reading the wall clock.
    const double c0 = thread_cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    auto res =
        search::search_segment(f.segment, f.schema, r, nullptr, nullptr, nullptr, nullptr, nullptr);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(thread_cpu_us() - c0);
    if (!res) {
      // Ends the run at the first failed search and publishes no counters, so a partial run cannot
      // pass for a result.
      state.SkipWithError(res.error().message.c_str());
      return;
    }
    filter += res->filter_ms;
    text += res->text_ms;
    facet += res->facet_ms;
    sort += res->sort_ms;
    found += static_cast<double>(res->found);
    benchmark::DoNotOptimize(res);
  }
  // Guards percentile and the divisions by n below.
  if (us.empty()) return;
  const double n = static_cast<double>(us.size());
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
  state.counters["cpu_p50_us"] = percentile(cpu, 50);
  state.counters["cpu_p99_us"] = percentile(cpu, 99);
  state.counters["filter_ms"] = filter / n;
  state.counters["text_ms"] = text / n;
  state.counters["facet_ms"] = facet / n;
  state.counters["sort_ms"] = sort / n;
  state.counters["found"] = found / n;
}

search::SearchRequest two_word_request(const Fixture& f, std::size_t i) {
  search::SearchRequest r;
  r.q = f.two_word[i % f.two_word.size()];
  r.query_by = {"title", "description"};
  return r;
}

search::SearchRequest filter_sort_request(const Fixture& f, std::size_t i) {
  search::SearchRequest r;
  r.q = "*";
  r.query_by = {"title"};
  r.filter_by = "category:=`" + f.categories[i % f.categories.size()] + "` && price:<50";
  r.sort_by = "price:asc";
  return r;
}

search::SearchRequest typo_only_request(const Fixture& f, std::size_t i) {
  search::SearchRequest r;
  r.q = f.typo_only[i % f.typo_only.size()];
  r.query_by = {"title", "description"};
  // With prefix matching off, the misspelt word can only be found through typo tolerance.
  r.prefix = false;
  return r;
}

void BM_TwoWordPrefixTypo(benchmark::State& state) {
  run_queries(state, fixture().two_word.size(), two_word_request);
}

void BM_FilterSortPrice(benchmark::State& state) {
  run_queries(state, fixture().categories.size(), filter_sort_request);
}

void BM_TypoOnly(benchmark::State& state) {
  run_queries(state, fixture().typo_only.size(), typo_only_request);
}

// The three kinds in a fixed rotation (2 two-word : 1 filtered : 1 typo-only), each kind
// cycling through its variants.
void BM_QueryMix(benchmark::State& state) {
  // Four indexes per variant let i / 4 run through each filtered and typo-only request once per
  // cycle: with 64 variants, i = 254 gives filter request 63.
  const std::size_t variants = fixture().two_word.size() * 4;
  run_queries(state, variants, [](const Fixture& f, std::size_t i) {
    switch (i % 4) {
      case 0:
      case 1:
        return two_word_request(f, i / 2);
      case 2:
        return filter_sort_request(f, i / 4);
      default:
        return typo_only_request(f, i / 4);
    }
  });
}

// A fixed count gives the percentiles a known sample size: with 2000 searches, 19 samples lie
// above the one reported as p99.
BENCHMARK(BM_TwoWordPrefixTypo)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_FilterSortPrice)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_TypoOnly)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_QueryMix)->Unit(benchmark::kMicrosecond)->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
