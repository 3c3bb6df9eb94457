// A filter value list against one document holding very many values: `tags:[...]` (word runs)
// and `tags:=[...]` (exact) over a string[] field, `ints:=[...]` over an int32[] field, decided
// on the document's own values (a document not yet in a segment) and over a segment's index.
// Arguments: list length, then the document's distinct values. A list costs the sum of the
// two, not their product.
//
//   build/<dir>/bench/filter_value_list_bench   (pin to one core with taskset -c 0)
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "filter/document_match.hpp"
#include "filter/parser.hpp"
#include "filter/segment_eval.hpp"
#include "schema/typed_document.hpp"

namespace {

using namespace halvex;
using filter::FilterNode;

class BenchFields final : public filter::FieldLookup {
 public:
  std::optional<filter::FilterField> find_field(std::string_view name) const override {
    using T = schema::FieldType;
    if (name == "tags") return filter::FilterField{0, T::StringArray};
    if (name == "ints") return filter::FilterField{1, T::Int32Array};
    return std::nullopt;
  }
};

FilterNode parse(const std::string& text) {
  auto node = filter::parse_filter(text, BenchFields{});
  if (!node || !*node) std::abort();
  return std::move(**node);
}

// `head` + [p0, p1, ..., p(n-1)] for the prefix p ("" gives numbers)
std::string list_filter(const char* head, std::int64_t n, const char* prefix = "") {
  std::string text = head;
  text += '[';
  for (std::int64_t i = 0; i < n; ++i) text += (i ? "," : "") + (prefix + std::to_string(i));
  return text + ']';
}

// One document whose tags and ints are `values` distinct values, none of them in the list
// (so every value is looked at).
schema::TypedDocument wide_document(std::int64_t values) {
  schema::OptStringList tags;
  schema::OptInt32List ints;
  for (std::int64_t i = 0; i < values; ++i) {
    tags.emplace_back("t" + std::to_string(i));
    ints.emplace_back(static_cast<std::int32_t>(1'000'000 + i));
  }
  schema::TypedDocument doc;
  doc.id = "wide";
  doc.field_ids = {0, 1};
  doc.values.emplace_back(std::move(tags));
  doc.values.emplace_back(std::move(ints));
  return doc;
}

void run_document(benchmark::State& state, const char* head, const char* prefix = "") {
  const FilterNode node = parse(list_filter(head, state.range(0), prefix));
  const schema::TypedDocument doc = wide_document(state.range(1));
  bool hit = false;
  for (auto _ : state) {
    hit = filter::document_matches_filter(node, doc);
    benchmark::DoNotOptimize(hit);
  }
  state.counters["hit"] = hit;
}

void BM_DocumentWordList(benchmark::State& state) { run_document(state, "tags:"); }
void BM_DocumentExactList(benchmark::State& state) { run_document(state, "tags:=", "x"); }
void BM_DocumentIntList(benchmark::State& state) { run_document(state, "ints:="); }

// The segment side: a string filter index of the wide document's distinct values.
void BM_SegmentWordList(benchmark::State& state) {
  const FilterNode node = parse(list_filter("tags:", state.range(0)));
  std::vector<std::pair<std::string, Roaring>> pairs;
  for (std::int64_t i = 0; i < state.range(1); ++i) {
    pairs.emplace_back("t" + std::to_string(i), Roaring::bitmapOf(1, 0));
  }
  index::IndexSegment seg = index::IndexSegment::empty();
  seg.string_filters.emplace(0, index::StringFilterIndex::build(std::move(pairs)));
  seg.all_docs = index::all_docs_bitmap(1);
  for (auto _ : state) {
    Roaring r = filter::evaluate_filter_on_segment(node, seg);
    benchmark::DoNotOptimize(r);
  }
}

void list_args(benchmark::internal::Benchmark* b) {
  b->Args({1, 200'000})->Args({424, 1'000})->Args({424, 200'000})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_DocumentWordList)->Apply(list_args);
BENCHMARK(BM_DocumentExactList)->Apply(list_args);
BENCHMARK(BM_DocumentIntList)->Apply(list_args);
BENCHMARK(BM_SegmentWordList)->Apply(list_args);

}  // namespace

BENCHMARK_MAIN();
