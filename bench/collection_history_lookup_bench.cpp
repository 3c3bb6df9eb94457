// Finding one conversation's messages in a history collection of 200 000 messages of 2 000
// conversations (four segments with deletions, 2 000 messages in the overlay): the lookup by
// the conversation_id value index, and the scan of every live document it replaced. Both read
// and convert the documents they keep, as a history load does.
//
//   build/<dir>/bench/collection_history_lookup_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "collection/live_selection.hpp"
#include "schema/schema_reader.hpp"

namespace {

using namespace halvex;

constexpr int kConversations = 2000;
constexpr int kMessages = 200000;
constexpr int kSegments = 4;
constexpr int kOverlay = 2000;

std::string conversation_id(int c) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", 0x9e3779b97f4a7c15ULL * (c + 1),
                0xbf58476d1ce4e5b9ULL ^ static_cast<unsigned long long>(c));
  return buf;
}

struct History {
  std::shared_ptr<const schema::Schema> schema;
  index::IndexBundle bundle;
  collection::Overlay overlay;
  std::uint16_t field = 0;
};

schema::TypedDocument message(const schema::Schema& schema, int n) {
  const int c = n % kConversations;
  boost::json::object o;
  o["id"] = "h" + std::to_string(n);
  o["conversation_id"] = conversation_id(c);
  o["model_id"] = "m";
  o["role"] = n % 2 ? "assistant" : "user";
  o["message"] = "message " + std::to_string(n) + " of a benchmark conversation";
  o["timestamp"] = 1700000000 + n / kConversations;
  return *schema::TypedDocument::from_json(boost::json::value(std::move(o)), schema, 0);
}

// `facet`: segments keep the exact value index of conversation_id (as in the history
// collections the server creates); without it a lookup reads the stored column.
History make_history(bool facet) {
  History out;
  {
    auto schema =
        schema::read_schema_text(std::string(R"({"name":"h","index_mode":"realtime","fields":[
        {"name":"conversation_id","type":"string","facet":)") +
                                 (facet ? "true" : "false") + R"(},
        {"name":"model_id","type":"string","optional":true},
        {"name":"role","type":"string"},{"name":"message","type":"string"},
        {"name":"timestamp","type":"int64","sort":true}]})");
    schema->prepare();
    out.schema = std::make_shared<const schema::Schema>(std::move(*schema));
    out.field = *out.schema->field_id("conversation_id");
    out.bundle.schema = out.schema;
    const int per_segment = (kMessages - kOverlay) / kSegments;
    for (int s = 0; s < kSegments; ++s) {
      std::vector<schema::TypedDocument> docs;
      for (int i = 0; i < per_segment; ++i) {
        docs.push_back(message(*out.schema, s * per_segment + i));
        docs.back().doc_number = static_cast<std::uint32_t>(i);
      }
      out.bundle.segments.push_back(std::make_shared<const index::IndexSegment>(
          builder::build_segment(*out.schema, std::move(docs))));
      out.bundle.deleted.emplace_back();
      for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(per_segment); n += 97) {
        out.bundle.deleted.back().add(n);
      }
    }
    for (int n = kMessages - kOverlay; n < kMessages; ++n) {
      out.overlay = out.overlay.apply_upsert(message(*out.schema, n));
    }
  }
  return out;
}

const History& history() {
  static const History h = make_history(true);
  return h;
}

const History& unfaceted_history() {
  static const History h = make_history(false);
  return h;
}

// Reads and converts the kept documents, as the history load does.
std::size_t read_matching(const History& h, const std::vector<collection::LiveRef>& refs,
                          const std::string& id) {
  std::size_t kept = 0;
  for (const auto ref : refs) {
    auto doc = collection::read_live(h.bundle, h.overlay, ref);
    if (!doc) continue;
    boost::json::value v = doc->to_json(*h.schema);
    const auto* cid = v.as_object().if_contains("conversation_id");
    if (cid && cid->is_string() && cid->get_string() == id) ++kept;
  }
  return kept;
}

void BM_HistoryByValueIndex(benchmark::State& state) {
  const History& h = history();
  int c = 0;
  for (auto _ : state) {
    const std::string id = conversation_id(c++ % kConversations);
    const auto refs = collection::select_live_string_equal(h.bundle, h.overlay, h.field, id);
    benchmark::DoNotOptimize(read_matching(h, refs, id));
  }
}
BENCHMARK(BM_HistoryByValueIndex)->Unit(benchmark::kMicrosecond);

// A history collection whose conversation_id has no value index (created by a client).
void BM_HistoryByColumn(benchmark::State& state) {
  const History& h = unfaceted_history();
  int c = 0;
  for (auto _ : state) {
    const std::string id = conversation_id(c++ % kConversations);
    const auto refs = collection::select_live_string_equal(h.bundle, h.overlay, h.field, id);
    benchmark::DoNotOptimize(read_matching(h, refs, id));
  }
}
BENCHMARK(BM_HistoryByColumn)->Unit(benchmark::kMillisecond);

// The load before the index: every live document read and converted.
void BM_HistoryByScan(benchmark::State& state) {
  const History& h = history();
  int c = 0;
  for (auto _ : state) {
    const std::string id = conversation_id(c++ % kConversations);
    const auto refs = collection::select_live(h.bundle, h.overlay, nullptr);
    benchmark::DoNotOptimize(read_matching(h, refs, id));
  }
}
BENCHMARK(BM_HistoryByScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
