// Fst over an English word list: build time, size, lookups, prefix streams, load.
//
// Words come from /usr/share/dict/american-english (Debian's wamerican), sorted
// by bytes and deduplicated. The build is measured with three kinds of values:
// ordinals, pseudo document frequencies (Zipf-like, mostly small, scattered over
// the words, which defeats most suffix sharing) and one constant. The read
// benchmarks use the frequencies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/fst.hpp"

namespace {

using halvex::common::Fst;
using halvex::common::FstBuilder;

// freq[i] belongs to keys[i], so the two vectors must keep the same length and order. raw_bytes
// sums the key lengths without separators and is the base of the fst/raw ratio.
struct Words {
  std::vector<std::string> keys;
  std::vector<std::uint64_t> freq;
  std::size_t raw_bytes = 0;
};

// Scatters ordinals so that neighbouring words get unrelated frequencies. Each step can be undone,
// so distinct inputs stay distinct until the caller takes the remainder; 0 maps to 0.
std::uint64_t hash64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Loads the list on the first call and shares it afterwards. If the file can't be opened, the loop
// reads nothing and the list stays empty, which have_words reports.
const Words& words() {
  static const Words w = [] {
    Words w;
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) w.keys.push_back(line);
    }
    std::sort(w.keys.begin(), w.keys.end());  // std::string compares bytes unsigned
    // std::unique drops only neighbouring duplicates, so it has to follow the sort.
    w.keys.erase(std::unique(w.keys.begin(), w.keys.end()), w.keys.end());
    for (std::size_t i = 0; i < w.keys.size(); ++i) {
      w.raw_bytes += w.keys[i].size();
      // Zipf-like: rank r gets about 100000 / r.
      w.freq.push_back(1 + 100000 / (1 + hash64(i) % w.keys.size()));
    }
    return w;
  }();
  return w;
}

enum class Values { Freq, Ordinal, Constant };

// Inserts the keys in sorted order and aborts when the builder refuses one, so a partly filled Fst
// is never measured.
Fst build(const Words& w, Values v) {
  FstBuilder b;
  for (std::size_t i = 0; i < w.keys.size(); ++i) {
    std::uint64_t value = v == Values::Freq ? w.freq[i] : v == Values::Ordinal ? i : 1;
    if (!b.insert(w.keys[i], value)) std::abort();
  }
  return b.finish();
}

const Fst& freq_fst() {
  static const Fst f = build(words(), Values::Freq);
  return f;
}

// The benchmarks call this before they touch the data: with no words, BM_FstGet would take a
// remainder by zero and busy_prefixes would abort.
bool have_words(benchmark::State& state) {
  if (words().keys.empty()) {
    state.SkipWithError("no /usr/share/dict/american-english (package wamerican)");
    return false;
  }
  return true;
}

// Arg: 0 ordinal values (key -> its rank), 1 pseudo frequencies, 2 one constant.
void BM_FstBuild(benchmark::State& state) {
  if (!have_words(state)) return;
  const Words& w = words();
  const auto v = state.range(0) == 0   ? Values::Ordinal
                 : state.range(0) == 1 ? Values::Freq
                                       : Values::Constant;
  state.SetLabel(v == Values::Ordinal ? "ordinal" : v == Values::Freq ? "freq" : "constant");
  std::size_t size = 0;
  for (auto _ : state) {
    Fst f = build(w, v);
    size = f.bytes().size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["keys"] = static_cast<double>(w.keys.size());
  state.counters["raw_key_bytes"] = static_cast<double>(w.raw_bytes);
  state.counters["fst_bytes"] = static_cast<double>(size);
  state.counters["fst/raw"] = static_cast<double>(size) / static_cast<double>(w.raw_bytes);
}
BENCHMARK(BM_FstBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_FstLoad(benchmark::State& state) {
  if (!have_words(state)) return;
  const auto bytes = freq_fst().bytes();
  for (auto _ : state) {
    // Each iteration hands over a fresh vector, so the time includes copying the bytes as well as
    // loading them.
    auto r = Fst::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FstLoad)->Unit(benchmark::kMicrosecond);

void BM_FstGet(benchmark::State& state) {
  if (!have_words(state)) return;
  const Words& w = words();
  const Fst& f = freq_fst();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.get(w.keys[i]));
    // The stride spreads lookups over the list instead of walking neighbours. As 7919 is prime,
    // every key gets its turn unless the number of keys is a multiple of it.
    i = (i + 7919) % w.keys.size();
  }
}
BENCHMARK(BM_FstGet);

// Two-letter prefixes with at least 100 keys each.
const std::vector<std::string>& busy_prefixes() {
  // Equal prefixes are adjacent in the sorted list, so one pass finds each run [i, j). A run from
  // 200 to 320 has 120 keys and is kept; the scan then resumes at 320. The key at i matches its
  // own prefix, so j always moves on.
  static const std::vector<std::string> p = [] {
    std::vector<std::string> out;
    const Words& w = words();
    std::size_t i = 0;
    while (i < w.keys.size()) {
      if (w.keys[i].size() < 2) {
        ++i;
        continue;
      }
      std::string p = w.keys[i].substr(0, 2);
      std::size_t j = i;
      while (j < w.keys.size() && w.keys[j].starts_with(p)) ++j;
      if (j - i >= 100) out.push_back(p);
      i = j;
    }
    // The callers take a remainder by the size of this list, so it must not be empty.
    if (out.empty()) std::abort();
    return out;
  }();
  return p;
}

// The first 100 keys of a two-letter prefix.
void BM_FstPrefix100(benchmark::State& state) {
  if (!have_words(state)) return;
  const Fst& f = freq_fst();
  const auto& prefixes = busy_prefixes();
  std::size_t i = 0;
  for (auto _ : state) {
    auto s = f.prefix(prefixes[i]);
    std::uint64_t sum = 0;
    // The limit is tested before next(), so the stream isn't advanced for a 101st key. Summing
    // both the value and the key length keeps both reads in the measurement.
    for (int n = 0; n < 100 && s.next(); ++n) sum += s.value() + s.key().size();
    benchmark::DoNotOptimize(sum);
    i = (i + 1) % prefixes.size();
  }
  state.counters["prefixes"] = static_cast<double>(prefixes.size());
}
BENCHMARK(BM_FstPrefix100)->Unit(benchmark::kMicrosecond);

// Every key of a two-letter prefix, keeping the 5 heaviest (prefix completion).
void BM_FstPrefixTop5(benchmark::State& state) {
  if (!have_words(state)) return;
  const Fst& f = freq_fst();
  const auto& prefixes = busy_prefixes();
  std::size_t i = 0, keys = 0;
  for (auto _ : state) {
    auto s = f.prefix(prefixes[i]);
    std::uint64_t best[5] = {};
    while (s.next()) {
      ++keys;
      // The smallest of the five slots gives way only to a larger value, so the array needs no
      // order. From all zeros, 7 fills one slot; once the slots hold 9, 4, 8, 5 and 6, a 7
      // replaces the 4, while another 4 would change nothing.
      std::uint64_t* low = std::min_element(best, best + 5);
      if (s.value() > *low) *low = s.value();
    }
    benchmark::DoNotOptimize(best);
    i = (i + 1) % prefixes.size();
  }
  // Runs differ in length, so this is the mean number of keys read per iteration, which helps to
  // interpret the time.
  state.counters["keys/iter"] = static_cast<double>(keys) /
                                static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_FstPrefixTop5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
