// SymSpellIndex: lookup of one-typo words in a ~100k-term vocabulary (the
// lower-cased words of /usr/share/dict/american-english), and the build.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text/case_mapping.hpp"
#include "text/symspell_index.hpp"

namespace {

using halvex::text::SymSpellIndex;

// Times index lookups and builds over one shared fixture. The first benchmark to ask for the
// fixture makes it: it collects sorted, distinct terms, gives them random frequencies, builds the
// index and derives misspelt queries from the terms. Later callers read the same object. Each
// benchmark calls fixture() before its timed loop, which keeps this setup out of the figures.
std::vector<std::string> vocabulary() {
  std::ifstream in("/usr/share/dict/american-english");
  std::set<std::string> terms;
  std::string w;
  while (std::getline(in, w)) {
    if (!w.empty()) terms.insert(halvex::text::to_lowercase(w));
  }
  if (terms.empty()) {
    for (int i = 0; i < 100000; ++i) terms.insert("term" + std::to_string(i * 7919));
  }
  return {terms.begin(), terms.end()};
}

struct Fixture {
  std::vector<std::string> terms;
  SymSpellIndex index;
  std::vector<std::string> queries;  // one edit away from a term, never a term
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.terms = vocabulary();
    // The fixed seed gives the same frequencies and queries in each run over the same terms. All
    // draws share this generator, so an added draw changes every one after it.
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> freqs(f.terms.size());
    for (auto& x : freqs) x = 1 + rng() % 1000;
    f.index = SymSpellIndex::build(f.terms, freqs);
    std::set<std::string> known(f.terms.begin(), f.terms.end());
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    while (f.queries.size() < 1000) {
      std::string w = f.terms[rng() % f.terms.size()];
      if (w.size() < 4 || !std::all_of(w.begin(), w.end(), ::islower)) continue;
      const std::size_t pos = rng() % w.size();
      switch (rng() % 4) {
        case 0:
          w[pos] = letters[rng() % 26];
          break;
        case 1:
          w.erase(pos, 1);
          break;
        case 2:
          w.insert(pos, 1, letters[rng() % 26]);
          break;
        default:
          if (pos + 1 < w.size()) std::swap(w[pos], w[pos + 1]);
          break;
      }
      // An edit can yield a term again: a letter replaced by itself, a swap at the last position,
      // or "cart" cut to "car". Such a word is dropped and another is drawn.
      if (!known.count(w)) f.queries.push_back(w);
    }
    return f;
  }();
  return f;
}

void BM_LookupOneTypo(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto max_distance = static_cast<std::uint64_t>(state.range(0));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    auto r = f.index.lookup(f.queries[i++ % f.queries.size()], max_distance);
    found += !r.empty();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["terms"] = static_cast<double>(f.terms.size());
  // i equals the number of lookups made. This is the share that returned at least one result,
  // whether or not the word the query came from is among them.
  state.counters["found%"] = 100.0 * static_cast<double>(found) / static_cast<double>(i);
}

void BM_LookupExact(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // The step spreads successive lookups over the sorted terms: with 100000 terms, i = 13 reads
    // term 102947 % 100000 = 2947.
    auto r = f.index.lookup(f.terms[(i++ * 7919) % f.terms.size()], 2);
    benchmark::DoNotOptimize(r.data());
  }
}

void BM_Build(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::uint64_t> freqs(f.terms.size(), 1);
  for (auto _ : state) {
    auto idx = SymSpellIndex::build(f.terms, freqs);
    benchmark::DoNotOptimize(idx.delete_hashes.data());
  }
}

BENCHMARK(BM_LookupOneTypo)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupExact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
