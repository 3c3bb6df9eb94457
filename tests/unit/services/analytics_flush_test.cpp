// The analytics flush over a few query rules: only the rules the caller may flush are taken,
// a missing destination drops its counts, and a batch whose write is refused stays pending.
#include "services/analytics_flush.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "analytics/analytics_pending_file.hpp"
#include "analytics/analytics_state.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection_registry.hpp"
#include "common/atomic_file.hpp"
#include "common/record_reader.hpp"
#include "services/documents.hpp"

namespace halvex::services {
namespace {

// Runs flush_analytics over small collections and reads the outcome from the documents written,
// the counts still pending and, in the last test, the pending file. Each test builds a
// CollectionsState, creates collections with query_schema, adds rules made by query_rule, counts
// queries, and flushes with a check callback and a spawner that runs jobs in place. Collections
// come before counts, since a count carries its collection's life. WritesEnded, declared right
// after the state, holds back the end of the test until the write threads are idle.
schema::Schema query_schema(std::string name) {
  schema::Schema s;
  s.name = std::move(name);
  schema::FieldDef q;
  q.name = "q";
  q.type = schema::FieldType::String;
  schema::FieldDef count;
  count.name = "count";
  count.type = schema::FieldType::Int32;
  s.fields = {q, count};
  s.index_mode = schema::IndexMode::Realtime;
  return s;
}

// The rules differ only in name and destination; all of them count searches on "books", so that
// collection has to exist in each test.
analytics::AnalyticsRule query_rule(std::string name, std::string destination) {
  return {
      .name = std::move(name),
      .type = "popular_queries",
      .collection = "books",
      .event_type = "search",
      .params = analytics::AnalyticsRuleParams{.destination_collection = std::move(destination)}};
}

// Each batch is written in its collection's turn, on a write thread that goes on with its
// queue's next step after the flush has its answer: the state outlives those threads.
struct WritesEnded {
  // A reference, so the guard must be declared after the state it names: locals are destroyed in
  // reverse order, and the wait then runs while the state still exists.
  CollectionsState& state;
  ~WritesEnded() {
    // The time limit turns a write that never ends into a test failure instead of a hang.
    EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  }
};

// Four rules, one outcome each: "pop" is written, "hidden" is refused by the caller's check,
// "gone" has no destination collection, and "overfull" has its write refused.
TEST(FlushAnalytics, FlushesAllowedRulesAndKeepsRefusedBatchesPending) {
  auto state = std::make_shared<CollectionsState>();
  WritesEnded writes_ended{*state};
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  state->analytics = std::make_shared<analytics::AnalyticsState>();
  for (const char* name : {"books", "dest", "secret_dest", "full_dest"}) {
    ASSERT_TRUE(state->registry->create_collection(query_schema(name)));
  }
  // An overlay past its entry limit refuses the write.
  auto full = state->registry->get("full_dest");
  const schema::Schema& full_schema = *full->schema();
  // Each of these upserts must succeed, so the overlay is filled exactly up to its limit and the
  // flush's own write is the first to be refused. With a higher limit the "overfull" batch would
  // be written and the test would lose its failing case.
  for (int i = 0; i < 10000; ++i) {
    auto doc = schema::TypedDocument::from_json(
        *common::parse_json(R"({"id":")" + std::to_string(i) + R"(","q":"x","count":1})"),
        full_schema, 0);
    ASSERT_TRUE(doc && full->overlay_upsert(std::move(*doc)));
  }
  // Reports success without saving anything, so the rules live in memory only.
  const auto no_file = [](const std::vector<analytics::AnalyticsRule>&) -> Status { return {}; };
  ASSERT_TRUE(state->analytics->upsert_rules(
      {query_rule("pop", "dest"), query_rule("hidden", "secret_dest"),
       query_rule("gone", "nowhere"), query_rule("overfull", "full_dest")},
      no_file));
  const analytics::CollectionLife books{"books", state->registry->get("books")->life()};
  // "pop" is counted twice for the same text, which makes one document in "dest", not two.
  for (const char* rule : {"pop", "pop", "hidden", "gone", "overfull"}) {
    state->analytics->count_query(rule, "shoes", books);
  }

  // Runs the job in the calling thread, before the spawner returns, so the test needs no thread of
  // its own for it.
  const llm::JobSpawner in_place = [](std::function<void()> job) { job(); };
  auto flushed = flush_analytics(
      state,
      [](std::span<const std::string> names) -> std::optional<std::vector<std::string>> {
        for (const std::string& n : names) {
          // One refused name refuses the whole rule: "hidden" reads the allowed "books" but writes
          // to "secret_dest".
          if (n.starts_with("secret")) return std::nullopt;
        }
        return std::vector<std::string>(names.begin(), names.end());
      },
      in_place);
  EXPECT_FALSE(flushed.stopped);
  // Only the refused write is a failure. A rule the caller may not flush and a destination that
  // does not exist are passed over without an entry here.
  ASSERT_EQ(flushed.failed.size(), 1u);
  EXPECT_EQ(flushed.failed[0].kind, ErrorKind::TooManyRequests);
  EXPECT_EQ(flushed.failed[0].message, "Overlay full. Retry after compaction.");

  EXPECT_EQ(state->registry->get("dest")->num_documents(), 1u);
  EXPECT_EQ(state->registry->get("secret_dest")->num_documents(), 0u);
  // The refused rule's counts and the failed batch are still pending; the rest is gone.
  std::map<std::string, std::uint64_t> pending;
  for (auto& batch :
       state->analytics->take_pending([](const analytics::AnalyticsRule&) { return true; })
           .queries) {
    for (const auto& [text, count] : batch.counts) pending[batch.rule.name] += count;
  }
  // "pop" is absent because it was written, "gone" because its counts were dropped. Each 1 is the
  // single count_query call made above, so the failed write neither lost nor doubled it.
  EXPECT_EQ(pending, (std::map<std::string, std::uint64_t>{{"hidden", 1}, {"overfull", 1}}));
}

// The caller's check resolves the rule's names; the writes go where it resolved them, even
// when the aliases say otherwise by the time of the write.
TEST(FlushAnalytics, WritesIntoTheCollectionsTheCheckResolved) {
  auto state = std::make_shared<CollectionsState>();
  WritesEnded writes_ended{*state};
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  state->analytics = std::make_shared<analytics::AnalyticsState>();
  auto aliases = std::make_shared<collection::AliasRegistry>();
  for (const char* name : {"books", "checked_dest", "other_dest"}) {
    ASSERT_TRUE(state->registry->create_collection(query_schema(name)));
  }
  // The alias and the check below name different collections, so the place where the document
  // lands shows which of the two the flush followed.
  aliases->insert("dest_alias", "other_dest");
  state->aliases = aliases;
  const auto no_file = [](const std::vector<analytics::AnalyticsRule>&) -> Status { return {}; };
  ASSERT_TRUE(state->analytics->upsert_rules({query_rule("pop", "dest_alias")}, no_file));
  state->analytics->count_query("pop", "shoes", {"books", state->registry->get("books")->life()});

  const llm::JobSpawner in_place = [](std::function<void()> job) { job(); };
  auto flushed = flush_analytics(
      state,
      [](std::span<const std::string> names) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> out(names.begin(), names.end());
        // The destination is the last of the rule's names; the collection the rule counts on keeps
        // its own name.
        out.back() = "checked_dest";
        return out;
      },
      in_place);
  EXPECT_FALSE(flushed.stopped);
  EXPECT_TRUE(flushed.failed.empty());
  EXPECT_EQ(state->registry->get("checked_dest")->num_documents(), 1u);
  EXPECT_EQ(state->registry->get("other_dest")->num_documents(), 0u);
}

// Counts belong to the life of the collection they were counted in: those of an earlier
// collection of the name, or of a collection the rule's name no longer resolves to, are not
// written.
TEST(FlushAnalytics, WritesOnlyTheCountsOfTheRulesCollectionAsItIsNow) {
  auto state = std::make_shared<CollectionsState>();
  WritesEnded writes_ended{*state};
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  state->analytics = std::make_shared<analytics::AnalyticsState>();
  for (const char* name : {"books", "elsewhere", "dest"}) {
    ASSERT_TRUE(state->registry->create_collection(query_schema(name)));
  }
  const auto no_file = [](const std::vector<analytics::AnalyticsRule>&) -> Status { return {}; };
  ASSERT_TRUE(state->analytics->upsert_rules({query_rule("pop", "dest")}, no_file));
  // Taken before the removal below, since the life can no longer be read from the registry once
  // the collection is gone.
  const std::uint64_t first = state->registry->get("books")->life();
  state->analytics->count_query("pop", "earlier", {"books", first});
  // The rule counts on "books", so a count made in "elsewhere" does not match it, although that
  // collection still exists with the same life.
  state->analytics->count_query("pop", "moved",
                                {"elsewhere", state->registry->get("elsewhere")->life()});
  state->registry->remove("books");
  ASSERT_TRUE(state->registry->create_collection(query_schema("books")));
  const std::uint64_t second = state->registry->get("books")->life();
  // The premise of the test: the same name created again has another life. Were the two equal,
  // "earlier" could not be told from "now".
  ASSERT_NE(first, second);
  state->analytics->count_query("pop", "now", {"books", second});

  const llm::JobSpawner in_place = [](std::function<void()> job) { job(); };
  auto flushed = flush_analytics(
      state,
      [](std::span<const std::string> names) -> std::optional<std::vector<std::string>> {
        return std::vector<std::string>(names.begin(), names.end());
      },
      in_place);
  EXPECT_FALSE(flushed.stopped);
  EXPECT_TRUE(flushed.failed.empty());
  auto dest = state->registry->get("dest");
  // "earlier" and "moved" would each have added a document of their own, so 1 means both were left
  // out.
  EXPECT_EQ(dest->num_documents(), 1u);
  const auto snap = dest->snapshot();
  // The document is looked up by the query text, which shows that the one document written is the
  // one for the current life.
  EXPECT_TRUE(lookup_document(*snap.overlay, *snap.bundle, "now"));
  // The counts that no longer match are dropped, not kept for a later flush.
  EXPECT_EQ(state->analytics->pending_keys(), 0u);
}

// Counts a clean stop kept in analytics_pending.json: a written batch leaves the file, a batch
// whose write failed stays there as it was, unmarked; a start reads a mark left by a kill from
// the documents.
TEST(FlushAnalytics, KeptCountsLeaveThePendingFileOnlyOnceWritten) {
  // mkdtemp writes the final name into this array, so it has to be writable and is read as the
  // path only after the call.
  char pattern[] = "/tmp/hx-flush-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  auto state = std::make_shared<CollectionsState>();
  WritesEnded writes_ended{*state};
  // The flush is given only the state, so it learns from here where the pending file is. It must
  // be the directory that save_analytics_pending writes to below.
  state->data_dir = dir;
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  state->analytics = std::make_shared<analytics::AnalyticsState>();
  for (const char* name : {"books", "dest", "full_dest"}) {
    ASSERT_TRUE(state->registry->create_collection(query_schema(name)));
  }
  auto full = state->registry->get("full_dest");
  for (int i = 0; i < 10000; ++i) {
    auto doc = schema::TypedDocument::from_json(
        *common::parse_json(R"({"id":")" + std::to_string(i) + R"(","q":"x","count":1})"),
        *full->schema(), 0);
    ASSERT_TRUE(doc && full->overlay_upsert(std::move(*doc)));
  }
  const auto no_file = [](const std::vector<analytics::AnalyticsRule>&) -> Status { return {}; };
  ASSERT_TRUE(state->analytics->upsert_rules(
      {query_rule("pop", "dest"), query_rule("overfull", "full_dest")}, no_file));
  const analytics::CollectionLife books{"books", state->registry->get("books")->life()};
  for (const char* rule : {"pop", "pop", "overfull"}) {
    state->analytics->count_query(rule, "shoes", books);
  }
  // Saved before the flush, so that the file holds both rules' counts and the flush has an entry
  // to take out.
  ASSERT_TRUE(analytics::save_analytics_pending(dir, *state->analytics));

  const llm::JobSpawner in_place = [](std::function<void()> job) { job(); };
  const auto all =
      [](std::span<const std::string> names) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>(names.begin(), names.end());
  };
  auto flushed = flush_analytics(state, all, in_place);
  ASSERT_EQ(flushed.failed.size(), 1u);
  const std::string text =
      *common::read_file((dir / analytics::kAnalyticsPendingFile.file_name).string());
  // Searching with the quotes matches whole JSON strings, so a longer name containing the same
  // letters does not count.
  EXPECT_EQ(text.find("\"flushing\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"pop\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"overfull\""), std::string::npos) << text;

  // A kill after a marked write: "dest" holds "shoes" with count 2 now. A mark whose write set
  // 2 landed (not loaded again); one whose write would have set 4 from 2 did not (loaded).
  const std::uint64_t dest_life = state->registry->get("dest")->life();
  const std::uint64_t rule_life = state->analytics->get_rule("pop")->life;
  struct Case {
    std::int64_t before, after;
    std::uint64_t pending;
  };
  // The stored count is 2 in both cases. For 0 -> 2 it equals `after`, so the write landed and
  // nothing is pending; for 2 -> 4 it equals `before`, so the 2 counts are loaded again.
  for (const Case& c : {Case{0, 2, 0}, Case{2, 4, 2}}) {
    analytics::KeptCounts record{{"pop", "books", books.life, rule_life}, {{"shoes", 2}}, {}};
    // The mark holds what is needed to check the write later: the destination and its life, the
    // field, and each key's value before and after.
    record.flushing =
        analytics::FlushMark{"dest", dest_life, "count", {{"shoes", {c.before, c.after}}}};
    {
      // The file's lock is taken first and handed to the write; the block ends its scope before
      // the file is loaded.
      auto held = state->analytics->lock_pending_file();
      ASSERT_TRUE(analytics::write_kept_counts(dir, *state->analytics, held, {record}));
    }
    // A new state, as after a start: it takes over the rules but no counts, so whatever is pending
    // in it came from the file.
    analytics::AnalyticsState next;
    next.load(state->analytics->list_rules_sorted());
    ASSERT_TRUE(analytics::load_analytics_pending(
        dir, next,
        [&](std::string_view name) -> std::optional<analytics::NameLife> {
          // Gives "books" the life its counts were made in, so they still belong to it; no other
          // name resolves.
          if (name == "books") return analytics::NameLife{books.life, 0};
          return std::nullopt;
        },
        [&](const analytics::FlushMark& mark, std::string_view key) {
          // Reads the value from the first state, whose "dest" still has the document the flush
          // wrote.
          return flushed_value(*state, mark, key);
        }));
    std::uint64_t pending = 0;
    // With no batch loaded the sum stays 0, which is what the landed write expects.
    for (const auto& b : next.pending_counts().queries) pending += b.counts.at("shoes");
    EXPECT_EQ(pending, c.pending) << "written " << c.before << " -> " << c.after;
  }
  // With an error code, a failed removal does not throw and so cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace halvex::services
