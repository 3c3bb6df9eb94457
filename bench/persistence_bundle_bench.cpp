// Binary document decoding and record splitting over a generated run of catalogue records.
//
// Each record: id, language, a text title of ~60 bytes, a string brand, an int32, a float and
// a string[] of three tags, 9 fields in all (the other slots absent).
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "persistence/binary_document.hpp"
#include "persistence/binary_records.hpp"

namespace {

using halvex::schema::FieldDef;
using halvex::schema::FieldType;

// Prepares a field list and one byte buffer of matching records, then times two readers of that
// buffer: full decoding into documents and splitting into encoded chunks. The records carry no
// field names, so the slots written by make_run must agree in number, order and type with the list
// built here. Both are made before the timed loops, which only read them.
std::vector<FieldDef> bench_fields() {
  const std::pair<const char*, FieldType::Code> spec[] = {
      {"title", FieldType::Text},       {"brand", FieldType::String},
      {"stock", FieldType::Int32},      {"price", FieldType::Float64},
      {"tags", FieldType::StringArray}, {"sku", FieldType::Int64},
      {"on_sale", FieldType::Bool},     {"where", FieldType::GeoPoint},
      {"sizes", FieldType::Int32Array}};
  std::vector<FieldDef> out;
  for (std::uint16_t i = 0; i < std::size(spec); ++i) {
    FieldDef f;
    f.name = spec[i].first;
    f.type = spec[i].second;
    f.field_id = i;
    out.push_back(f);
  }
  return out;
}

// Writes the low `bytes` bytes of v, highest first: 0x0102 in 2 bytes becomes 01 02. Higher bits
// are dropped, so the caller must choose a width that holds the value.
void put(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
// A string is its length in 4 bytes followed by its bytes, with no terminator.
void put_str(std::vector<std::uint8_t>& b, const std::string& s) {
  put(b, s.size(), 4);
  b.insert(b.end(), s.begin(), s.end());
}

std::vector<std::uint8_t> make_run(std::uint32_t n) {
  // The fixed seed makes every run of the same n byte for byte equal, so timings compare like with
  // like.
  std::mt19937 rng(42);
  std::vector<std::uint8_t> b;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string id = "sku-" + std::to_string(i);
    put(b, id.size(), 2);
    b.insert(b.end(), id.begin(), id.end());
    // The language slot, a single zero byte here.
    b.push_back(0);
    // The slot count. Five slots with a value and four empty ones follow, and the total must stay
    // equal to the number of fields in bench_fields().
    put(b, 9, 2);
    // A 1 announces that a value follows; an empty slot is a lone 0, as at the end of the record.
    b.push_back(1);
    put_str(b, "Lightweight running shoe with breathable mesh upper, model " +
                   std::to_string(rng() % 1000));
    b.push_back(1);
    put_str(b, "brand" + std::to_string(rng() % 50));
    b.push_back(1);
    put(b, rng() % 500, 4);
    b.push_back(1);
    // The float travels as the 64-bit pattern of the double, through the same byte order as the
    // integers.
    put(b, std::bit_cast<std::uint64_t>(19.99 + (rng() % 100)), 8);
    b.push_back(1);
    // The element count must match the tag list below. Each element has its own presence byte
    // before its string.
    put(b, 3, 2);
    for (const char* tag : {"shoes", "running", "sale"}) {
      b.push_back(1);
      put_str(b, tag);
    }
    // Leaves sku, on_sale, where and sizes empty.
    for (int slot = 0; slot < 4; ++slot) b.push_back(0);
  }
  return b;
}

// Arguments: records, and 0 to decode on the shared pool or 1 on the calling thread (as an
// ingest session does).
void BM_DecodeDocuments(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto on = state.range(1) == 0 ? halvex::persistence::DecodeOn::SharedPool
                                      : halvex::persistence::DecodeOn::CallingThread;
  const auto fields = bench_fields();
  const auto run = make_run(n);
  for (auto _ : state) {
    auto docs = halvex::persistence::decode_documents(run, n, fields, 0, on);
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
}
// The two runs of 5000 differ only in where the decoding happens, so their times can be set side
// by side.
BENCHMARK(BM_DecodeDocuments)
    ->Args({100, 0})
    ->Args({100000, 0})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Uses the same records and fields as the decode benchmark, so the 100000 rows of both show how
// much cheaper or dearer splitting is than full decoding.
void BM_SplitEncodedDocuments(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto fields = bench_fields();
  const auto run = make_run(n);
  for (auto _ : state) {
    auto chunks = halvex::persistence::split_encoded_documents(run, n, fields);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
}
BENCHMARK(BM_SplitEncodedDocuments)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
