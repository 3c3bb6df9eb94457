// The flush's documents: the current version of an id across overlay and segments, the
// limit with its order, running totals, and counter updates.
#include "analytics/flush_documents.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <memory>

#include "collection/collection.hpp"
#include "common/json_write.hpp"
#include "common/log_capture.hpp"

namespace halvex::analytics {
namespace {

// Builds the destination schema, or with `with_count` false one that the flush's query documents
// cannot satisfy. It is prepared before being shared, as the result is const.
std::shared_ptr<const schema::Schema> make_schema(bool with_count) {
  schema::Schema s;
  s.name = "dest";
  schema::FieldDef q;
  q.name = "q";
  q.type = schema::FieldType::String;
  schema::FieldDef count;
  count.name = with_count ? "count" : "other";
  count.type = schema::FieldType::Int32;
  // Without `count` the schema requires a field the query documents lack.
  count.optional = with_count;
  s.fields = {q, count};
  s.index_mode = schema::IndexMode::Realtime;
  s.prepare();
  return std::make_shared<const schema::Schema>(std::move(s));
}

schema::TypedDocument typed(const schema::Schema& s, std::string_view json) {
  auto d = schema::TypedDocument::from_json(*common::parse_json(json), s, 0);
  EXPECT_TRUE(d) << json;
  return std::move(*d);
}

// Turns documents into JSON text so that a failed comparison shows their full content.
std::vector<std::string> written(const std::vector<schema::TypedDocument>& docs,
                                 const schema::Schema& s) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(common::write_json(d.to_json(s)));
  return out;
}

// A popular_queries batch as a take would hand it over. An unset limit means the default limit,
// which is not the same as 0.
PendingQueryBatch batch(std::optional<std::uint64_t> limit, QueryCounts counts) {
  PendingQueryBatch b;
  b.rule = {.name = "pq",
            .type = "popular_queries",
            .collection = "c",
            .event_type = "search",
            .params = AnalyticsRuleParams{.destination_collection = "dest", .limit = limit}};
  b.counts = std::move(counts);
  return b;
}

// The order decides which texts survive the limit, so it must not depend on how the counts are
// stored. With a limit of 2, "c" (5) comes first and "a" wins the second place from "b", both at
// 2, by its text.
TEST(FlushSelection, HighestCountsFirstTiesByText) {
  using Entries = std::vector<std::pair<std::string, std::uint64_t>>;
  const QueryCounts counts{{"b", 2}, {"a", 2}, {"c", 5}, {"d", 1}};
  EXPECT_EQ(select_query_entries(batch(std::nullopt, counts)),
            (Entries{{"c", 5}, {"a", 2}, {"b", 2}, {"d", 1}}));
  EXPECT_EQ(select_query_entries(batch(2, counts)), (Entries{{"c", 5}, {"a", 2}}));
  // A limit of 0 is taken literally and selects nothing.
  EXPECT_TRUE(select_query_entries(batch(0, counts)).empty());
  QueryCounts many;
  // More entries than the default limit, all with the same count, to show that an unset limit is
  // still a limit.
  for (int i = 0; i < 1500; ++i) many.emplace("q" + std::to_string(i), 1);
  EXPECT_EQ(select_query_entries(batch(std::nullopt, many)).size(), kDefaultFlushLimit);
}

// A query document holds a running total: the count in the current version plus the new one. The
// current version may be in the overlay or in a segment, and a delete in the overlay must hide the
// segment's copy.
TEST(FlushDocuments, RunningTotalsFromTheCurrentVersion) {
  const auto schema = make_schema(true);
  collection::Collection c(schema, std::nullopt);
  ASSERT_TRUE(c.overlay_upsert(typed(*schema, R"({"id":"old","q":"old","count":5})")));
  ASSERT_TRUE(c.overlay_upsert(typed(*schema, R"({"id":"neg","q":"neg","count":-4})")));
  ASSERT_TRUE(c.overlay_upsert(typed(*schema, R"({"id":"del","q":"del","count":9})")));
  // Compaction moves them into a segment; the copies are still found there.
  c.compact_overlay();
  // Deleted only after compaction, so that the old copy with count 9 is still in a segment and
  // just the overlay says it is gone.
  c.overlay_delete("del");
  ASSERT_TRUE(c.overlay_upsert(typed(*schema, R"({"id":"new","q":"new","count":1})")));
  auto snap = c.snapshot();
  EXPECT_TRUE(find_current_document(*snap.overlay, *snap.bundle, "old"));
  EXPECT_TRUE(find_current_document(*snap.overlay, *snap.bundle, "new"));
  EXPECT_FALSE(find_current_document(*snap.overlay, *snap.bundle, "del"));
  EXPECT_FALSE(find_current_document(*snap.overlay, *snap.bundle, "none"));

  // Expected totals: "old" 5 + 2 = 7 and "new" 1 + 4 = 5. "neg" starts from 0 because its stored
  // count is below zero, giving 3. "del" starts afresh at 1, not 10, and "none" has no earlier
  // version.
  const std::vector<std::pair<std::string, std::uint64_t>> entries{
      {"old", 2}, {"neg", 3}, {"del", 1}, {"new", 4}, {"none", 7}};
  std::vector<Error> refused;
  EXPECT_EQ(written(query_documents("pq", entries, *snap.overlay, *snap.bundle, *schema, refused),
                    *schema),
            (std::vector<std::string>{
                R"({"count":7,"id":"old","q":"old"})", R"({"count":3,"id":"neg","q":"neg"})",
                R"({"count":1,"id":"del","q":"del"})", R"({"count":5,"id":"new","q":"new"})",
                R"({"count":7,"id":"none","q":"none"})"}));
  EXPECT_TRUE(refused.empty());
  // A total past int32, a text longer than an id and a schema that requires another field are
  // refused entry by entry, each reported.
  const std::vector<std::pair<std::string, std::uint64_t>> huge{
      {"old", std::numeric_limits<std::uint64_t>::max()},
      {std::string(kMaxQueryTextBytes + 1, 'x'), 1},
      {"ok", 1}};
  // A refused entry does not stop the rest: "ok" is still produced after two refusals.
  EXPECT_EQ(query_documents("pq", huge, *snap.overlay, *snap.bundle, *schema, refused).size(), 1u);
  EXPECT_EQ(refused.size(), 2u);
  // Refusals are appended to the list, so it is emptied before the next count.
  refused.clear();
  const auto other = make_schema(false);
  EXPECT_TRUE(query_documents("pq", entries, *snap.overlay, *snap.bundle, *other, refused).empty());
  EXPECT_EQ(refused.size(), entries.size());
}

// Unlike query documents, counter updates never create a document. A target that is deleted or was
// never there is skipped with a debug line and is not reported as refused.
TEST(FlushDocuments, CounterDeltasOnLiveTargets) {
  const auto schema = make_schema(true);
  collection::Collection c(schema, std::nullopt);
  ASSERT_TRUE(c.overlay_upsert(typed(*schema, R"({"id":"ten","q":"t","count":10})")));
  ASSERT_TRUE(c.overlay_upsert(typed(*schema, R"({"id":"bare","q":"b"})")));
  ASSERT_TRUE(c.overlay_upsert(typed(*schema, R"({"id":"gone","q":"g","count":1})")));
  c.overlay_delete("gone");
  PendingDeltaBatch b;
  b.rule = {.name = "c",
            .type = "counter",
            .collection = "dest",
            .event_type = "click",
            .params = AnalyticsRuleParams{.counter_field = "count"}};
  // "ten" goes from 10 to 7, and "bare", which has no count yet, starts from 0 and gets 2. The
  // other two have no live document.
  b.deltas = {{"ten", -3}, {"bare", 2}, {"gone", 1}, {"missing", 1}};
  auto snap = c.snapshot();
  log::LogCapture capture;
  std::vector<Error> refused;
  auto docs = written(counter_documents(b, *snap.overlay, *snap.bundle, *schema, refused), *schema);
  EXPECT_TRUE(refused.empty());
  std::vector<std::string> skipped;
  for (const auto& e : capture.find("analytics flush: counter target doc missing; skipping")) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.field("rule"), "c");
    skipped.push_back(e.field("doc"));
  }
  // Both lists are sorted first, so the test does not rely on the order in which deltas are
  // visited.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"gone", "missing"}));
  std::sort(docs.begin(), docs.end());
  // The whole document is written back, so fields other than the counter, such as "q", must be
  // carried over.
  EXPECT_EQ(docs, (std::vector<std::string>{R"({"count":2,"id":"bare","q":"b"})",
                                            R"({"count":7,"id":"ten","q":"t"})"}));
  // A sum past the field's range is refused by the schema, not wrapped.
  b.deltas = {{"ten", std::numeric_limits<std::int64_t>::max()}};
  EXPECT_TRUE(counter_documents(b, *snap.overlay, *snap.bundle, *schema, refused).empty());
  EXPECT_EQ(capture.find("analytics flush: counter update rejected by schema").size(), 1u);
  ASSERT_EQ(refused.size(), 1u);
  // The message has to name the document, since the list of refusals carries errors and not the
  // entries they came from.
  EXPECT_NE(refused[0].message.find("document `ten`"), std::string::npos) << refused[0].message;
}

}  // namespace
}  // namespace halvex::analytics
