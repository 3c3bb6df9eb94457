// Gathering every live document of a bundle, as each batch write and schema change does
// before its rebuild: live_documents (parallel decode) against a one-by-one decode on the
// calling thread, over a 60 000-document catalogue segment with 1% deleted.
//
//   build/<dir>/bench/collection_live_bench
#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <memory>
#include <string>
#include <vector>

#include "common/record_reader.hpp"

#include "builder/build_segment.hpp"
#include "catalogue_gen.hpp"
#include "collection/collection.hpp"

namespace {

using namespace halvex;

const index::IndexBundle& bundle() {
  static const index::IndexBundle b = [] {
    auto schema = std::make_shared<const schema::Schema>(bench::CatalogueGenerator::schema());
    bench::CatalogueGenerator gen(3);
    index::IndexBundle out =
        index::IndexBundle::from_segment(builder::build_segment(*schema, gen.documents(60000)), schema);
    for (std::uint32_t n = 0; n < 60000; n += 100) out.deleted[0].add(n);
    return out;
  }();
  return b;
}

void BM_LiveDocuments(benchmark::State& state) {
  const auto& b = bundle();
  for (auto _ : state) {
    auto docs = collection::live_documents(b, nullptr);
    benchmark::DoNotOptimize(docs.data());
    state.PauseTiming();  // the documents are freed by the build that takes them
    docs = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 59400);
}
BENCHMARK(BM_LiveDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decode as a plain loop on one thread: the baseline.
void BM_SerialDecode(benchmark::State& state) {
  const auto& b = bundle();
  for (auto _ : state) {
    std::vector<schema::TypedDocument> docs;
    const auto& seg = *b.segments[0];
    for (std::uint32_t n = 0; n < seg.doc_count(); ++n) {
      if (b.deleted[0].contains(n)) continue;
      if (auto d = seg.docs.get_document(n)) docs.push_back(std::move(*d));
    }
    benchmark::DoNotOptimize(docs.data());
    state.PauseTiming();
    docs = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 59400);
}
BENCHMARK(BM_SerialDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parsing and typing 10 000 JSON lines, as an import request does: serial and parallel.
const std::vector<std::string>& json_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
      out.push_back("{\"id\":\"pkg" + std::to_string(i) +
                    "\",\"title\":\"package number " + std::to_string(i) +
                    " with a longer title\",\"description\":\"" + std::string(300, 'x') +
                    " words " + std::to_string(i) +
                    "\",\"brand\":\"Brand\",\"category\":\"Cat\",\"tags\":[\"a\",\"b\"],"
                    "\"price\":1.5,\"rating\":3}");
    }
    return out;
  }();
  return lines;
}

void BM_ParseLines(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  static const schema::Schema schema = bench::CatalogueGenerator::schema();
  const auto& lines = json_lines();
  for (auto _ : state) {
    std::vector<Result<schema::TypedDocument>> out(lines.size());
    auto parse = [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        auto v = common::parse_json(lines[i]);
        if (v) out[i] = schema::TypedDocument::from_json(*v, schema, 0);
      }
    };
    if (parallel) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lines.size(), 256),
                        [&](const tbb::blocked_range<std::size_t>& r) { parse(r.begin(), r.end()); });
    } else {
      parse(0, lines.size());
    }
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParseLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
