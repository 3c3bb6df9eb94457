// search_segment on a built product catalogue (HALVEX_BENCH_DOCS documents, default
// 200000): a two-word query with a typo and a prefix over title and description, a filtered
// q=* sorted by price, and a typo-only word. Reports median and p99 per query and the mean
// phase times of the responses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "catalogue_gen.hpp"
#include "search/search_segment.hpp"
#include "text/case_mapping.hpp"

namespace {

using halvex::bench::CatalogueGenerator;
using namespace halvex;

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
      const auto& title = std::get<std::string>(docs[i * 37 % docs.size()].values[0].v);
      std::vector<std::string> words;
      std::string w;
      for (char c : title + " ") {
        if (c == ' ' || c == ',') {
          if (w.size() >= 5) words.push_back(text::to_lowercase(w));
          w.clear();
        } else {
          w += c;
        }
      }
      if (words.size() < 2) continue;
      std::string typo = words[0];
      std::swap(typo[1], typo[2]);
      two_word.push_back(typo + " " + words[1].substr(0, 3));
      typo_only.push_back(typo);
      categories.push_back(std::get<std::string>(docs[i].values[3].v));
    }
    segment = builder::build_segment(schema, std::move(docs));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class MakeRequest>
void run_queries(benchmark::State& state, std::size_t variants, MakeRequest make) {
  Fixture& f = fixture();
  std::vector<double> us;
  double filter = 0, text = 0, facet = 0, sort = 0, found = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const search::SearchRequest r = make(f, i++ % variants);
    const auto t0 = std::chrono::steady_clock::now();
    auto res =
        search::search_segment(f.segment, f.schema, r, nullptr, nullptr, nullptr, nullptr, nullptr);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!res) {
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
  std::sort(us.begin(), us.end());
  const double n = static_cast<double>(us.size());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["filter_ms"] = filter / n;
  state.counters["text_ms"] = text / n;
  state.counters["facet_ms"] = facet / n;
  state.counters["sort_ms"] = sort / n;
  state.counters["found"] = found / n;
}

void BM_TwoWordPrefixTypo(benchmark::State& state) {
  run_queries(state, fixture().two_word.size(), [](Fixture& f, std::size_t i) {
    search::SearchRequest r;
    r.q = f.two_word[i];
    r.query_by = {"title", "description"};
    return r;
  });
}

void BM_FilterSortPrice(benchmark::State& state) {
  run_queries(state, fixture().categories.size(), [](Fixture& f, std::size_t i) {
    search::SearchRequest r;
    r.q = "*";
    r.query_by = {"title"};
    r.filter_by = "category:=`" + f.categories[i] + "` && price:<50";
    r.sort_by = "price:asc";
    return r;
  });
}

void BM_TypoOnly(benchmark::State& state) {
  run_queries(state, fixture().typo_only.size(), [](Fixture& f, std::size_t i) {
    search::SearchRequest r;
    r.q = f.typo_only[i];
    r.query_by = {"title", "description"};
    r.prefix = false;
    return r;
  });
}

BENCHMARK(BM_TwoWordPrefixTypo)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_FilterSortPrice)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_TypoOnly)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
