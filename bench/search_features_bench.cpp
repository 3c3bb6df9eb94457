// Facets of a wildcard search (4 string fields and 1 numeric), grouping by one field with
// group_limit 3 over 100k candidates, and highlighting 10 hits with 2 text fields; one core.
// The segment holds 200k documents (set HALVEX_BENCH_DOCS to change it).
//
//   build/release/bench/search_features_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <random>
#include <string>

#include "builder/build_segment.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/facet_by.hpp"
#include "search/grouping.hpp"
#include "search/highlight.hpp"
#include "search/search_facets.hpp"
#include "search/search_request.hpp"

namespace {

using namespace halvex;
using namespace halvex::search;

// Times three search features on their own: counting facets, grouping hits and highlighting text.
// The first two read one static segment of random but seeded documents, built on first use from a
// static schema, and call the feature directly with prepared input instead of running a query.
// Highlighting needs no segment and works on generated texts. Field ids are positions in the
// schema, so the schema, the documents and the grouping input have to agree on the order of the
// fields.
std::uint32_t doc_total() {
  const char* env = std::getenv("HALVEX_BENCH_DOCS");
  // strtoul yields 0 for text that does not start with a number, which would build an empty
  // segment.
  return env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 200000;
}

const schema::Schema& bench_schema() {
  static const schema::Schema s = [] {
    schema::Schema s;
    s.name = "bench";
    auto add = [&](const char* name, schema::FieldType type) {
      schema::FieldDef f;
      f.name = name;
      f.type = type;
      f.facet = true;
      f.optional = true;
      s.fields.push_back(std::move(f));
    };
    // The order of these calls fixes the field ids used further down: brand is 0, category 1,
    // colour 2, country 3 and price 4.
    add("brand", schema::FieldType::String);
    add("category", schema::FieldType::String);
    add("colour", schema::FieldType::String);
    add("country", schema::FieldType::String);
    add("price", schema::FieldType::Int64);
    s.prepare();
    return s;
  }();
  return s;
}

const index::IndexSegment& bench_segment() {
  static const index::IndexSegment seg = [] {
    // A fixed seed gives the same documents in each run, so timings can be compared between
    // builds.
    std::mt19937 rng(11);
    std::vector<schema::TypedDocument> docs;
    const std::uint32_t n = doc_total();
    docs.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      schema::TypedDocument d;
      d.id = std::to_string(i);
      d.doc_number = i;
      // values[k] belongs to field_ids[k], so both lists must keep the schema's order and types:
      // four strings, then one 64-bit integer. The moduli set the number of distinct values, from
      // 12 colours to 100 000 prices.
      d.field_ids = {0, 1, 2, 3, 4};
      d.values = {schema::FieldValue(std::string("brand") + std::to_string(rng() % 500)),
                  schema::FieldValue(std::string("cat") + std::to_string(rng() % 40)),
                  schema::FieldValue(std::string("colour") + std::to_string(rng() % 12)),
                  schema::FieldValue(std::string("country") + std::to_string(rng() % 150)),
                  schema::FieldValue(std::int64_t(rng() % 100000))};
      docs.push_back(std::move(d));
    }
    return builder::build_segment(bench_schema(), std::move(docs));
  }();
  return seg;
}

void BM_WildcardFacets5Fields(benchmark::State& state) {
  const auto& seg = bench_segment();
  // Parsed once outside the loop, so the time covers the counting alone. The result is used
  // unchecked, which requires each name here to exist in bench_schema().
  auto fb = parse_facet_by("brand,category,colour,country,price", bench_schema());
  SearchRequest req;
  for (auto _ : state) {
    // A wildcard matches each document, so the segment's full document set stands in for a search
    // result.
    auto counts = compute_search_facets(req, fb->fields, seg.all_docs, seg, bench_schema());
    benchmark::DoNotOptimize(counts);
  }
  state.counters["docs"] = static_cast<double>(seg.doc_count());
}
BENCHMARK(BM_WildcardFacets5Fields)->Unit(benchmark::kMillisecond);

// Takes the even document numbers: 200 000 documents give the 100 000 candidates in the
// benchmark's name, and another document total changes that figure.
Roaring half_candidates(const index::IndexSegment& seg) {
  Roaring c;
  for (std::uint32_t d = 0; d < seg.doc_count(); d += 2) c.add(d);
  return c;
}

// Unscored: the string filter index path. Scored: one pass reading the key column.
void BM_GroupByBrand100k(benchmark::State& state) {
  const auto& seg = bench_segment();
  const Roaring cands = half_candidates(seg);
  const std::vector<std::uint16_t> fields{0};
  // Indexed by document number, so it covers the whole segment and not just the candidates.
  std::vector<float> scores(seg.doc_count());
  std::mt19937 rng(3);
  for (float& s : scores) s = static_cast<float>(rng() % 1000) / 1000.0f;
  GroupingInput in;
  in.candidates = &cands;
  in.scored = state.range(0) != 0;
  // Left unset in the unscored run, where in.scored is false.
  if (in.scored) in.scores = scores;
  // Field 0 is brand, with at most 3 hits kept per group. With 500 brands over 100 000 candidates
  // a group has about 200 members, so most are dropped.
  const GroupSettings settings{fields, 3, true};
  for (auto _ : state) {
    auto r = group_hits(in, seg, bench_schema(), settings);
    benchmark::DoNotOptimize(r);
  }
  state.counters["candidates"] = static_cast<double>(cands.cardinality());
}
BENCHMARK(BM_GroupByBrand100k)->ArgName("scored")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Highlight10Hits2Fields(benchmark::State& state) {
  static const char* vocabulary[] = {"running", "Shoes", "trail", "waterproof", "Lightweight",
                                     "cushioned", "grip", "road", "race", "mesh", "upper"};
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) {
    std::string t;
    const int words = i % 2 == 0 ? 8 : 40;  // a title and a description per hit
    for (int w = 0; w < words; ++w) t += std::string(w ? " " : "") + vocabulary[rng() % 11];
    texts.push_back(std::move(t));
  }
  // The terms are lower case while the vocabulary holds "Shoes", so a match there has to ignore
  // case. Stemming is off in both fields, hence the full form "running".
  const QueryTermSet terms{"running", "shoes"};
  const HighlightField title{"title", false}, body{"description", false};
  const HighlightOptions options;
  for (auto _ : state) {
    // One iteration highlights all 20 texts, so the reported time is for a page of 10 hits and not
    // for a single text.
    for (int i = 0; i < 20; ++i) {
      auto h = highlight_text(texts[i], i % 2 == 0 ? title : body, terms, options);
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_Highlight10Hits2Fields)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
