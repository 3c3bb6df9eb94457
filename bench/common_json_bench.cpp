// JSON writer and strict record reader throughput on typical documents.
//
//   cmake --build build/release --target common_json_bench
//   build/release/bench/common_json_bench
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"

namespace {

using halvex::Status;
using namespace halvex::common;

// A document as a store would hold it: strings, integers, floats, arrays and
// a nested object.
boost::json::value make_document(std::mt19937& rng, int i) {
  static const char* words[] = {"alpha",   "bravo", "charlie", "delta", "echo",
                                "foxtrot", "golf",  "hotel",   "india", "juliet"};
  auto text = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) {
      if (k) s += ' ';
      s += words[rng() % 10];
    }
    return s;
  };
  boost::json::object d;
  d["id"] = std::to_string(i);
  d["title"] = text(6);
  // The quotes and the newline make the writer escape characters, which the other strings of the
  // document don't need.
  d["description"] = text(30) + " \"quoted\"\n";
  // Prices run from 0.00 to 999.99 in steps of a cent; most have no exact binary form, unlike the
  // rating of 4.25.
  d["price"] = static_cast<double>(rng() % 100000) / 100.0;
  d["rating"] = 4.25;
  d["stock"] = static_cast<std::int64_t>(rng() % 1000);
  d["created_at"] = std::int64_t{1700000000} + i;
  boost::json::array tags;
  for (int k = 0; k < 4; ++k) tags.emplace_back(words[rng() % 10]);
  d["tags"] = std::move(tags);
  boost::json::array embedding;
  // Dividing by 997 gives fractions with many digits, so number formatting carries real weight;
  // 500 becomes about 0.5015.
  for (int k = 0; k < 8; ++k) embedding.emplace_back(static_cast<double>(rng() % 1000) / 997.0);
  d["embedding"] = std::move(embedding);
  boost::json::object brand;
  brand["name"] = text(2);
  brand["country"] = "se";
  brand["verified"] = true;
  d["brand"] = std::move(brand);
  return d;
}

std::vector<boost::json::value> make_documents(int n) {
  // A fresh generator with a fixed seed gives every benchmark the same documents for the same n.
  std::mt19937 rng(7);
  std::vector<boost::json::value> docs;
  for (int i = 0; i < n; ++i) docs.push_back(make_document(rng, i));
  return docs;
}

// A search response: records member by member around generic documents.
void write_response(JsonWriter& w, const std::vector<boost::json::value>& docs) {
  w.begin_object();
  w.member_u64("found", 1234);
  w.member_u64("out_of", 100000);
  w.member_u64("page", 1);
  w.member_u64("per_page", docs.size());
  w.key("hits");
  w.begin_array();
  // The score is above 2 to the power of 53, so it would lose digits if it passed through a
  // double. It falls by one with each hit.
  std::uint64_t score = 578730123365187705ull;
  for (const auto& d : docs) {
    w.begin_object();
    w.member_value("document", d);
    w.member_u64("text_match", score--);
    w.key("highlights");
    w.begin_array();
    w.begin_object();
    w.member_string("field", "title");
    w.member_string("snippet", "<mark>alpha</mark> bravo charlie");
    w.key("matched_tokens");
    w.begin_array();
    w.string("alpha");
    w.end_array();
    w.end_object();
    w.end_array();
    w.member_f32("vector_distance", 0.1234f);
    w.end_object();
  }
  w.end_array();
  w.key("facet_counts");
  w.begin_array();
  w.end_array();
  w.member_u64("search_time_ms", 3);
  w.member_u64("search_time_us", 3456);
  w.member_bool("search_cutoff", false);
  w.end_object();
}

void BM_WriteResponseCompact(benchmark::State& state) {
  auto docs = make_documents(50);
  JsonWriter w(JsonStyle::Compact, 1 << 16);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The writer is reused by all iterations. Without the clear, each response would follow the
    // previous ones and bytes would count the older text again.
    w.clear();
    write_response(w, docs);
    bytes += w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteResponseCompact);

void BM_WriteResponsePretty(benchmark::State& state) {
  auto docs = make_documents(50);
  JsonWriter w(JsonStyle::Pretty, 1 << 16);
  std::size_t bytes = 0;
  for (auto _ : state) {
    w.clear();
    write_response(w, docs);
    bytes += w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteResponsePretty);

void BM_WriteGenericValue(benchmark::State& state) {
  auto docs = make_documents(50);
  // The documents are copied into one array before the loop, so the timing covers writing a single
  // generic value, without the member calls of write_response.
  boost::json::array arr(docs.begin(), docs.end());
  boost::json::value v(std::move(arr));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    write_json(out, v);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteGenericValue);

// A typical record: a multi-search body of 20 searches with a dozen members
// each, plus members the record does not know.
struct Search {
  std::optional<std::string> collection;
  std::string q;
  std::optional<std::string> query_by, filter_by, sort_by, facet_by;
  std::optional<std::uint64_t> per_page, page, num_typos;
  std::optional<bool> prefix, exhaustive_search;
  std::optional<std::string> include_fields;
};

// A name's position in this list is the index that read_search switches on, so both must change
// together. The shape is built once and reused for every search.
const RecordShape& search_shape() {
  static const RecordShape shape(
      "Search",
      {"collection", "q", "query_by", "filter_by", "sort_by", "facet_by", "per_page", "page",
       "num_typos", "prefix", "exhaustive_search", "include_fields"},
      {}, true);
  return shape;
}

Status read_search(JsonCursor& c, Search& s) {
  return c.read_record(search_shape(), [&](JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_opt_string(s.collection);
      case 1:
        return m.read_string(s.q);
      case 2:
        return m.read_opt_string(s.query_by);
      case 3:
        return m.read_opt_string(s.filter_by);
      case 4:
        return m.read_opt_string(s.sort_by);
      case 5:
        return m.read_opt_string(s.facet_by);
      case 6:
        return m.read_opt_usize(s.per_page);
      case 7:
        return m.read_opt_usize(s.page);
      case 8:
        return m.read_opt_usize(s.num_typos);
      case 9:
        return m.read_opt_bool(s.prefix);
      case 10:
        return m.read_opt_bool(s.exhaustive_search);
      // Index 11, include_fields, lands here. A name added to the end of the shape would also land
      // here and overwrite that field unless it gets a case of its own.
      default:
        return m.read_opt_string(s.include_fields);
    }
  });
}

// Builds the text that BM_ReadRecordText and BM_ParseEventsOnly share. Each of the 20 searches has
// the 12 members of search_shape plus use_cache and conversation, which it doesn't list; the
// second is an object, so a whole nested value has to be passed over.
std::string make_request_text() {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  w.key("searches");
  w.begin_array();
  for (int i = 0; i < 20; ++i) {
    w.begin_object();
    w.member_string("collection", "products_" + std::to_string(i));
    w.member_string("q", "wireless noise cancelling headphones");
    w.member_string("query_by", "title,description,brand.name,tags");
    w.member_string("filter_by", "price:[10..500] && in_stock:true && rating:>=4");
    w.member_string("sort_by", "_text_match:desc,price:asc");
    w.member_string("facet_by", "brand.name,tags,category");
    w.member_u64("per_page", 20);
    w.member_u64("page", 1 + i);
    w.member_u64("num_typos", 2);
    w.member_bool("prefix", true);
    w.member_bool("exhaustive_search", false);
    w.member_string("include_fields", "id,title,price,brand");
    w.member_bool("use_cache", true);
    w.key("conversation");
    w.begin_object();
    w.member_string("id", "abc");
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.member_bool("union", false);
  w.end_object();
  return w.take();
}

void BM_ReadRecordText(benchmark::State& state) {
  std::string text = make_request_text();
  static const RecordShape request("Request", {{"searches", true, true}, {"union", false, false}});
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The vector starts empty in each iteration, otherwise searches would pile up. Its growth and
    // the strings of each Search are therefore part of the time.
    std::vector<Search> searches;
    bool uni = false;
    Status st = read_json_text(text, kRequestText, [&](JsonCursor& c) {
      return c.read_record(request, [&](JsonCursor& m, std::size_t i) -> Status {
        // Index 1 is union, the second name in the request shape; index 0, searches, falls through
        // to the array.
        if (i == 1) return m.read_bool(uni);
        return m.read_array(
            [&](JsonCursor& e, std::size_t) { return read_search(e, searches.emplace_back()); });
      });
    });
    if (!st) state.SkipWithError(st.error().message.c_str());
    benchmark::DoNotOptimize(searches.data());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadRecordText);

void BM_ParseEventsOnly(benchmark::State& state) {
  std::string text = make_request_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // This parses the same text as BM_ReadRecordText but stops at the events and fills no Search,
    // so the two figures can be set side by side.
    auto ev = JsonEvents::parse(text);
    benchmark::DoNotOptimize(ev->events().data());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseEventsOnly);

// Documents parsed into generic values (the import path).
void BM_ParseJsonDocuments(benchmark::State& state) {
  auto docs = make_documents(50);
  std::vector<std::string> lines;
  // The length of all lines is summed once here, so the timed loop adds a single number per pass
  // over the 50 documents.
  std::size_t total = 0;
  for (const auto& d : docs) {
    // The documents are turned into text before timing starts, one string each, as parse_json
    // takes them one at a time.
    lines.push_back(write_json(d));
    total += lines.back().size();
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto v = parse_json(line);
      benchmark::DoNotOptimize(v->is_object());
    }
    bytes += total;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseJsonDocuments);

}  // namespace

BENCHMARK_MAIN();
