// Document store: whole-document reads and the memory of a product-like store.
//
//   build/release/bench/index_docstore_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "index/doc_store.hpp"

namespace {

using halvex::index::DocStore;
using halvex::schema::FieldDef;
using halvex::schema::FieldType;
using halvex::schema::FieldValue;
using halvex::schema::OptStringList;
using halvex::schema::TypedDocument;

// Measures the heap a document store needs for generated products, and the time to read one
// document back. make_products creates typed documents whose values follow the order of
// product_fields, and adds up their raw sizes as it goes. Both benchmarks hand the documents and
// field list to build_docstore and shrink the result before measuring. The read benchmark first
// extends fields and documents by the same four entries, so that ids and values stay in step.
FieldDef field(std::string name, FieldType type) {
  FieldDef f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

// The position in this list is the field id. make_products writes ids 0 to 5 and its values in the
// same order, so a change here has to be made there as well.
std::vector<FieldDef> product_fields() {
  return {field("title", FieldType::String),    field("brand", FieldType::String),
          field("category", FieldType::String), field("price", FieldType::Float64),
          field("rating", FieldType::Float64),  field("tags", FieldType::StringArray)};
}

struct Products {
  std::vector<TypedDocument> docs;
  std::uint64_t raw_value_bytes = 0;  // bytes of the values themselves (numbers: 8)
  // Kept apart from the values so that the ratio can be reported with and without ids.
  std::uint64_t raw_id_bytes = 0;
};

// Seeded: every run builds the same documents.
Products make_products(std::uint32_t n) {
  std::mt19937 rng(42);
  const char* nouns[] = {"Widget", "Lamp", "Chair", "Kettle", "Backpack", "Headphones"};
  const char* adjectives[] = {"Deluxe", "Compact", "Classic", "Wireless", "Ergonomic"};
  Products p;
  p.docs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    TypedDocument d;
    // Starting at 1000000 keeps the ids equally long: for a million documents they run from
    // p1000000 to p1999999, 8 bytes each.
    d.id = "p" + std::to_string(1000000 + i);
    d.doc_number = i;
    std::string title = std::string(adjectives[rng() % 5]) + " " + nouns[rng() % 6] + " " +
                        std::to_string(rng() % 900000 + 100000);
    std::string brand = "brand-" + std::to_string(rng() % 50);
    std::string category = "category-" + std::to_string(rng() % 20);
    OptStringList tags;
    // Draws 0 to 4 tags, so the list can be empty, and the same tag can occur twice in it.
    for (unsigned k = rng() % 5; k > 0; --k) tags.emplace_back("tag" + std::to_string(rng() % 100));
    p.raw_id_bytes += d.id.size();
    // Has to run before the strings are moved into d.values, since their sizes are not dependable
    // afterwards. The two 8s are the price and rating doubles.
    p.raw_value_bytes += title.size() + brand.size() + category.size() + 8 + 8;
    for (const auto& t : tags) p.raw_value_bytes += t->size();
    d.field_ids = {0, 1, 2, 3, 4, 5};
    d.values = {FieldValue(std::move(title)),        FieldValue(std::move(brand)),
                FieldValue(std::move(category)),     FieldValue(double(rng() % 100000) / 100),
                FieldValue(double(rng() % 50) / 10), FieldValue(std::move(tags))};
    p.docs.push_back(std::move(d));
  }
  return p;
}

// Bytes in use by malloc: arena chunks plus large blocks it mapped on its own.
std::size_t heap_in_use() {
  // mallinfo2 reports size_t fields, where the older mallinfo has int fields that wrap on large
  // heaps.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Sizing callback for estimate_bytes; true asks Roaring for the size of its portable serialized
// form.
std::uint64_t r_serialized(const Roaring& r) { return r.getSizeInBytes(true); }

// Heap bytes of 1M product documents' store, against the raw bytes of their values.
void BM_DocStoreMemory(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const Products products = make_products(n);
  const auto fields = product_fields();
  for (auto _ : state) {
    malloc_trim(0);
    // The products and fields are allocated before this reading, so the difference to the second
    // one leaves them out and shows what the store added.
    const std::size_t before = heap_in_use();
    DocStore store =
        halvex::index::build_docstore(fields, products.docs, std::nullopt, std::nullopt);
    // Must precede the second reading, or spare vector capacity would be counted as store memory.
    store.shrink_to_fit();
    const std::size_t after = heap_in_use();
    const double heap = double(after - before);
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["raw_values_MB"] = double(products.raw_value_bytes) / 1e6;
    state.counters["raw_with_ids_MB"] =
        double(products.raw_value_bytes + products.raw_id_bytes) / 1e6;
    // A ratio of 1 means the store takes as much heap as the raw values and ids together.
    state.counters["ratio_with_ids"] =
        heap / double(products.raw_value_bytes + products.raw_id_bytes);
    state.counters["ratio_to_values"] = heap / double(products.raw_value_bytes);
    state.counters["estimate_MB"] = double(store.estimate_bytes(r_serialized)) / 1e6;
    benchmark::DoNotOptimize(store);
  }
}
// One pass is enough: the counters hold heap sizes, and a further pass would just overwrite them.
BENCHMARK(BM_DocStoreMemory)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// get_document of a 10-field document (strings, numbers, a bool, a geopoint and arrays).
void BM_GetDocument(benchmark::State& state) {
  std::vector<FieldDef> fields = product_fields();
  fields.push_back(field("stock", FieldType::Int32));
  fields.push_back(field("in_stock", FieldType::Bool));
  fields.push_back(field("location", FieldType::GeoPoint));
  fields.push_back(field("sizes", FieldType::Int32Array));
  Products products = make_products(100'000);
  for (auto& d : products.docs) {
    // Ids 6 to 9 are the positions of the four fields pushed above. The values below must be
    // appended in that order: stock, in_stock, location, sizes.
    d.field_ids.insert(d.field_ids.end(), {6, 7, 8, 9});
    d.values.emplace_back(std::int32_t(d.doc_number % 1000));
    d.values.emplace_back(d.doc_number % 2 == 0);
    d.values.emplace_back(halvex::schema::LatLng{52.5, 13.4});
    d.values.emplace_back(halvex::schema::OptInt32List{36, 38, 40});
  }
  DocStore store = halvex::index::build_docstore(fields, products.docs, std::nullopt, std::nullopt);
  store.shrink_to_fit();  // as every finished segment is
  std::mt19937 rng(1);
  std::vector<std::uint32_t> picks(4096);
  // Argument 1 picks random documents from the whole store; argument 0 gives each slot its own
  // index, so documents 0 to 4095 are read in order. The picks are drawn here to keep the
  // generator out of the timing.
  for (auto& p : picks)
    p = state.range(0) ? rng() % store.doc_count : static_cast<std::uint32_t>(&p - picks.data());
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the counter because 4096 is a power of two: i = 4096 reads slot 0 again.
    auto doc = store.get_document(picks[i++ & 4095]);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_GetDocument)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
