// Filter evaluation over a hand-built segment of 1M documents: equality with a range, a
// 1000-value list, a radius, a wide Or and the deferred per-candidate check.
//
//   build/<dir>/bench/filter_eval_bench   (pin to one core with taskset -c 0)
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "filter/deferred_filter.hpp"
#include "filter/parser.hpp"
#include "filter/segment_eval.hpp"

namespace {

using namespace halvex;
using filter::FilterNode;

// Times filter evaluation against one synthetic segment of a million documents held in memory.
// Corpus draws a brand, price, store and location per document, files the ids into the filter
// indexes, and also keeps price and store as columns. BenchFields gives the parser the field ids
// under which Corpus stored that data, so the two must agree. Most benchmarks go through
// run_filter, which parses once and times evaluation alone; the deferred check runs its own loop
// over a fixed candidate set.
constexpr std::uint32_t kDocs = 1'000'000;
constexpr int kBrands = 100;          // ~10k documents each
constexpr int kStores = 100'000;      // ~10 documents each
constexpr int kPriceCents = 100'000;  // prices 0.00 .. 999.99

// The ids are the keys Corpus uses: 0 in the string map, 1 and 2 in the numeric map and as column
// slots, 3 in the geo map. Changing one here without the other would point a filter at the wrong
// index.
class BenchFields final : public filter::FieldLookup {
 public:
  std::optional<filter::FilterField> find_field(std::string_view name) const override {
    using T = schema::FieldType;
    if (name == "brand") return filter::FilterField{0, T::String};
    if (name == "price") return filter::FilterField{1, T::Float64};
    if (name == "store") return filter::FilterField{2, T::Int32};
    if (name == "loc") return filter::FilterField{3, T::GeoPoint};
    return std::nullopt;
  }
};

struct Corpus {
  index::StringFilterMap strings;
  index::NumericFilterMap numerics;
  index::BoolFilterMap bools;
  index::GeoMap geo;
  // Initialised before the constructor body runs, which passes it to both columns.
  Roaring all = index::all_docs_bitmap(kDocs);
  index::DocStore docs;

  Corpus() {
    // The seed is fixed, so hit counts stay comparable between runs. Adding, removing or
    // reordering a draw in the loop below shifts the values of all later documents.
    std::mt19937 rng(42);
    std::vector<Roaring> brand(kBrands), store(kStores);
    std::vector<Roaring> price(kPriceCents);
    std::vector<index::GeoIndexPoint> points;
    points.reserve(kDocs);
    std::uniform_real_distribution<double> lat(40, 50), lng(0, 10);
    index::DocColumn::Float64 price_column{all, std::vector<double>(kDocs)};
    index::DocColumn::Int32 store_column{all, std::vector<std::int32_t>(kDocs)};
    for (std::uint32_t d = 0; d < kDocs; ++d) {
      brand[rng() % kBrands].add(d);
      const auto s = static_cast<std::int32_t>(rng() % kStores);
      store[s].add(d);
      store_column.values[d] = s;
      const auto cents = static_cast<int>(rng() % kPriceCents);
      price[cents].add(d);
      // The same cents / 100.0 expression produces the index key further down, so column and index
      // start from identical doubles: 12345 cents is 123.45 in both.
      price_column.values[d] = cents / 100.0;
      points.push_back({lat(rng), lng(rng), d});
    }
    docs.doc_count = kDocs;
    // Slots are addressed by field id. Slots 0 (brand) and 3 (loc) stay default-constructed,
    // because those two fields are present just in the filter indexes.
    docs.columns.resize(4);
    docs.columns[1] = std::move(price_column);
    docs.columns[2] = std::move(store_column);
    std::vector<std::pair<std::string, Roaring>> pairs;
    for (int b = 0; b < kBrands; ++b) {
      // Brand 0 gets the name the filters ask for, so brand:=acme selects about one document in a
      // hundred.
      pairs.emplace_back(b == 0 ? "acme" : "brand" + std::to_string(b), std::move(brand[b]));
    }
    strings.emplace(0, index::StringFilterIndex::build(std::move(pairs)));
    // The maps keep the keys in ascending order for the index builder. A price or store that no
    // document drew still gets a key, with an empty bitmap.
    std::map<std::int64_t, Roaring> by_price, by_store;
    for (int c = 0; c < kPriceCents; ++c) {
      by_price.emplace(index::numeric_filter_key(c / 100.0), std::move(price[c]));
    }
    for (int s = 0; s < kStores; ++s) by_store.emplace(s, std::move(store[s]));
    numerics.emplace(1, index::NumericFilterIndex::build(std::move(by_price)));
    numerics.emplace(2, index::NumericFilterIndex::build(std::move(by_store)));
    geo.emplace(3, index::GeoIndex::build(points, kDocs));
    // runOptimize turns Roaring containers into run-length form where that is smaller. It has to
    // follow the builds, as it works on the bitmaps the finished indexes hold.
    for (auto& [id, n] : numerics) {
      for (auto& b : n.bitmaps) b.runOptimize();
    }
  }

  filter::SegmentFilterView view() const {
    return {{strings, numerics, bools}, geo, all, docs, kDocs};
  }
};

// Built on the first call and shared by all benchmarks after that. Callers fetch it before their
// timing loop, so the costly construction is not measured.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// The first star unwraps the parse result and the second the node inside it. Neither is tested, so
// the text must parse and must yield a node.
FilterNode parse(std::string_view text) {
  static const BenchFields fields;
  return std::move(**filter::parse_filter(text, fields));
}

// Counting the hits is part of the timed work. The counter keeps the count of the last pass, which
// equals the others because filter and corpus do not change.
void run_filter(benchmark::State& state, const std::string& text) {
  const auto view = corpus().view();
  const FilterNode node = parse(text);
  std::uint64_t hits = 0;
  for (auto _ : state) {
    Roaring r = filter::evaluate_filter_on_segment(node, view);
    hits = r.cardinality();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The range covers 9001 of the 100000 cent values, about 9%, and acme about 1%, so roughly 900
// documents match.
void BM_EqAndRange(benchmark::State& state) { run_filter(state, "brand:=acme && price:[10..100]"); }
BENCHMARK(BM_EqAndRange)->Unit(benchmark::kMillisecond);

// Builds store:=[0, 97, 194, ..., 96903]. The largest value, 999 * 97, is below kStores, so the
// whole list names possible stores and about 10000 documents match.
void BM_InList1000(benchmark::State& state) {
  std::string text = "store:=[";
  for (int i = 0; i < 1000; ++i) text += (i ? ", " : "") + std::to_string(i * 97);
  run_filter(state, text + "]");
}
BENCHMARK(BM_InList1000)->Unit(benchmark::kMillisecond);

// Covers 90000 of the 100000 price keys, so the result is about 900000 documents.
void BM_WideRange(benchmark::State& state) { run_filter(state, "price:>=100"); }
BENCHMARK(BM_WideRange)->Unit(benchmark::kMillisecond);

// Covers 5000 price keys, about 50000 documents.
void BM_MidRange(benchmark::State& state) { run_filter(state, "price:<50"); }
BENCHMARK(BM_MidRange)->Unit(benchmark::kMillisecond);

void BM_GeoRadius(benchmark::State& state) { run_filter(state, "loc:(45, 5, 20 km)"); }
BENCHMARK(BM_GeoRadius)->Unit(benchmark::kMillisecond);

// The branches draw on the string, numeric and geo indexes, and their results overlap, so the hits
// are fewer than the sum of the four.
void BM_OrOfFour(benchmark::State& state) {
  run_filter(state, "brand:=acme || price:<50 || store:[10..5000] || loc:(45, 5, 20 km)");
}
BENCHMARK(BM_OrOfFour)->Unit(benchmark::kMillisecond);

// Per-candidate check of 100k text candidates, preparation included.
void BM_DeferredCheck(benchmark::State& state) {
  const auto view = corpus().view();
  const FilterNode node = parse("price:>100 && brand:!=acme");
  Roaring candidates;
  // Takes ids 0, 10, ..., 999990. Price passes about 90% of them and the brand condition 99%,
  // which leaves around 89000 hits.
  for (std::uint32_t d = 0; d < kDocs; d += 10) candidates.add(d);
  std::uint64_t hits = 0;
  for (auto _ : state) {
    // Constructed inside the loop on purpose of measurement: moved above it, the preparation would
    // drop out of the timing.
    const filter::DeferredFilter deferred(node, view);
    hits = deferred.filter(candidates).cardinality();
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_DeferredCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
