// Typing import lines on one thread: a parsed value then from_json, against from_events over
// one reused event buffer (the import's path). 10 000 lines shaped like the generated 1M
// catalogue; the documents are kept until the batch ends, as an import keeps them.
//
//   build/<dir>/bench/schema_import_lines_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/record_reader.hpp"
#include "schema/schema.hpp"

namespace {

using namespace halvex;

// Times two routes from the same 10 000 JSON lines to typed documents. The schema and the lines
// are function-local statics, built on first use and read-only afterwards, so both benchmarks
// convert identical input against one schema. One route builds a whole JSON value per line and
// converts that; the other refills a single event buffer and converts from its events. A batch's
// results pile up in a vector that dies inside the timed loop body, so both times include freeing
// the documents.
const schema::Schema& catalogue_schema() {
  static const schema::Schema s = [] {
    auto f = [](const char* name, schema::FieldType::Code type) {
      schema::FieldDef d;
      d.name = name;
      d.type = type;
      return d;
    };
    schema::Schema out;
    out.fields = {
        f("title", schema::FieldType::String),     f("description", schema::FieldType::String),
        f("brand", schema::FieldType::String),     f("category", schema::FieldType::String),
        f("tags", schema::FieldType::StringArray), f("price", schema::FieldType::Float64),
        f("rating", schema::FieldType::Int32)};
    out.prepare();
    return out;
  }();
  return s;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v;
    std::string words;
    for (int w = 0; w < 30; ++w) words += (w ? " " : "") + std::string("wordy") + std::to_string(w);
    for (int i = 0; i < 10000; ++i) {
      // The raw literals end at a bracket and quote, which lets the JSON quotes stand unescaped.
      // Line i = 1234 gets id p1234, brand number 234, category number 34, price 234.25 and rating
      // 4.
      v.push_back(R"({"id":"p)" + std::to_string(i) + R"(","title":"title of product )" +
                  std::to_string(i) + R"( with more words","description":")" + words +
                  R"(","brand":"Brand stea3 )" + std::to_string(i % 500) +
                  R"(","category":"Cat/pou/)" + std::to_string(i % 200) +
                  R"(","tags":["wou1","loba","we5"],"price":)" + std::to_string(i % 1000) +
                  R"(.25,"rating":)" + std::to_string(i % 6) + "}");
    }
    return v;
  }();
  return out;
}

void BM_ValueThenFromJson(benchmark::State& state) {
  const auto& schema = catalogue_schema();
  for (auto _ : state) {
    std::vector<Result<schema::TypedDocument>> docs;
    // Reserving for the full batch keeps vector growth, and the moves it would cause, out of the
    // comparison.
    docs.reserve(lines().size());
    for (const auto& line : lines()) {
      auto v = common::parse_json(line);
      docs.push_back(schema::TypedDocument::from_json(*v, schema, 0));
    }
    benchmark::DoNotOptimize(docs.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_ValueThenFromJson)->Unit(benchmark::kMillisecond);

void BM_EventsThenFromEvents(benchmark::State& state) {
  const auto& schema = catalogue_schema();
  for (auto _ : state) {
    std::vector<std::optional<schema::TypedDocument>> docs;
    docs.reserve(lines().size());
    // Declared outside the line loop so its storage is reused; each document has to be built
    // before the next parse refills the buffer.
    common::JsonEvents events;
    for (const auto& line : lines()) {
      (void)common::JsonEvents::parse_into(events, line);
      docs.push_back(schema::TypedDocument::from_events(events.events(), schema));
    }
    benchmark::DoNotOptimize(docs.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_EventsThenFromEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
