// Facet counting of a 20-value string field over 1M candidates, by both methods, one core.
//
//   build/release/bench/index_facet_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "index/facet_counts.hpp"

namespace {

using namespace halvex::index;

constexpr std::uint32_t kValues = 20;
constexpr std::uint32_t kCandidates = 1'000'000;

struct Fixture {
  halvex::schema::Schema schema;
  DocStore store;
  std::vector<std::string> values;
  std::vector<Roaring> bitmaps;

  // A segment of `n` documents whose field 0 holds one of 20 values (string) or 0..3 of
  // them (string[]).
  Fixture(std::uint32_t n, bool multi) {
    halvex::schema::FieldDef f;
    f.name = "colour";
    f.type = multi ? halvex::schema::FieldType::StringArray : halvex::schema::FieldType::String;
    schema.fields = {f};
    std::mt19937 rng(3);
    StringPool dictionary;
    for (std::uint32_t v = 0; v < kValues; ++v) {
      values.push_back("value-" + std::to_string(10 + v));  // ascending by bytes
      dictionary.push_back(values.back());
    }
    bitmaps.resize(kValues);
    Roaring presence;
    presence.addRange(0, n);
    if (multi) {
      DocColumn::StringArray c;
      c.offsets.reserve(n + 1);
      for (std::uint32_t d = 0; d < n; ++d) {
        c.offsets.push_back(static_cast<std::uint32_t>(c.codes.size()));
        for (unsigned k = rng() % 4; k > 0; --k) {
          const std::uint32_t code = rng() % kValues;
          c.codes.push_back(code);
          bitmaps[code].add(d);
        }
      }
      c.offsets.push_back(static_cast<std::uint32_t>(c.codes.size()));
      c.presence = presence;
      c.dictionary = dictionary;
      store.columns.emplace_back(std::move(c));
    } else {
      DocColumn::DictString c;
      c.codes.resize(n);
      for (std::uint32_t d = 0; d < n; ++d) {
        c.codes[d] = rng() % kValues;
        bitmaps[c.codes[d]].add(d);
      }
      c.presence = presence;
      c.dictionary = dictionary;
      store.columns.emplace_back(std::move(c));
    }
    for (auto& b : bitmaps) b.runOptimize();
    store.doc_count = n;
  }

  FacetSource source() const {
    return FacetSource{
        store, schema, [this](std::uint16_t) {
          return std::optional<StringValueBitmaps>(StringValueBitmaps{values, bitmaps});
        }};
  }
};

// range(0): segment size; 1M candidates spread evenly. A segment of 1M selects the value
// bitmaps (all documents are candidates); one of 5M selects the dictionary codes.
void run(benchmark::State& state, bool multi) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const Fixture fx(n, multi);
  Roaring candidates;
  const std::uint32_t step = n / kCandidates;
  for (std::uint32_t d = 0; d < n; d += step) candidates.add(d);
  candidates.runOptimize();
  const FacetSource src = fx.source();
  for (auto _ : state) {
    auto r = compute_field_facets(src, candidates, std::nullopt, 10, {0, "colour"});
    benchmark::DoNotOptimize(r);
  }
  state.counters["candidates"] = double(candidates.cardinality());
}

void BM_FacetString(benchmark::State& state) { run(state, false); }
void BM_FacetStringArray(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FacetString)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacetStringArray)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
