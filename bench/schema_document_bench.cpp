// Typing JSON documents by a schema and rendering them back: the per-document cost of every
// write path and of every returned hit.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "schema/schema.hpp"

namespace {

using namespace halvex::schema;
namespace json = boost::json;

// Times the trip from parsed JSON to typed document and back, over 1024 prepared products. The
// schema and the JSON values are made before the loops, so parsing text is in neither figure. The
// rendering benchmark first types all products with the same schema it later renders them by. Both
// run with nested fields off and on, which shows what that switch costs.
Schema product_schema(bool nested) {
  auto s = deserialize_schema_value(json::parse(R"({"name":"products","fields":[
      {"name":"title","type":"string"},
      {"name":"description","type":"string"},
      {"name":"price","type":"float"},
      {"name":"stock","type":"int32"},
      {"name":"rating","type":"int64"},
      {"name":"tags","type":"string[]"},
      {"name":"in_stock","type":"bool"},
      {"name":"loc","type":"geopoint"},
      {"name":"vec","type":"float[]","num_dim":16},
      {"name":"variants.sku","type":"string[]","optional":true},
      {"name":"variants.qty","type":"int64[]","optional":true}]})"));
  // Set before prepare(), so that the schema is prepared with the switch already in its final
  // state.
  s->enable_nested_fields = nested;
  s->prepare();
  return *s;
}

std::vector<json::value> product_docs(std::size_t n) {
  std::vector<json::value> docs;
  docs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Only id, price and stock change with i: for i = 250 the price is 69.99 and the stock 250.
    // The vec array has 16 numbers to match num_dim in the schema.
    std::string text =
        R"({"id":")" + std::to_string(i) +
        R"(","title":"Wireless noise cancelling headphones","description":"Over-ear headphones with forty hours of battery life and fast charging","price":)" +
        std::to_string(19.99 + static_cast<double>(i % 100)) + R"(,"stock":)" +
        std::to_string(i % 1000) +
        R"(,"rating":4,"tags":["audio","wireless","sale"],"in_stock":true,)"
        R"("loc":[48.85,2.35],"vec":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,1.0,1.1,1.2,1.3,1.4,1.5,1.6],)"
        R"("variants":[{"sku":"a1","qty":3},{"sku":"b2","qty":0}]})";
    docs.push_back(json::parse(text));
  }
  return docs;
}

void BM_FromJson(benchmark::State& state) {
  const Schema schema = product_schema(state.range(0) != 0);
  const auto docs = product_docs(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division, 1024 & 1023 being 0. It works because the
    // number of documents is a power of two, so the count and the mask must change together.
    auto d = TypedDocument::from_json(docs[i++ & 1023], schema, 0);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FromJson)->Arg(0)->Arg(1)->ArgName("nested");

void BM_ToJson(benchmark::State& state) {
  const Schema schema = product_schema(state.range(0) != 0);
  const auto docs = product_docs(1024);
  std::vector<TypedDocument> typed;
  // Typed up front, so that the loop measures rendering alone.
  for (const auto& d : docs) typed.push_back(*TypedDocument::from_json(d, schema, 0));
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = typed[i++ & 1023].to_json(schema);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ToJson)->Arg(0)->Arg(1)->ArgName("nested");

}  // namespace

BENCHMARK_MAIN();
