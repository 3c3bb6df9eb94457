// analytics_events.json: entries keep the collection life they were logged in, and a file
// written before lives were kept still loads. analytics_pending.json: the counts a clean stop
// kept come back pending.
#include "analytics/analytics_events_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_pending_file.hpp"

namespace halvex::analytics {
namespace {

namespace fs = std::filesystem;

struct EventsDir {
  fs::path path;
  EventsDir() {
    std::string pattern = (fs::temp_directory_path() / "hx-events-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~EventsDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& text) const {
    std::ofstream(path / kAnalyticsEventsFile.file_name) << text;
  }
};

const auto kAll = [](std::string_view, std::uint64_t) { return true; };

// doc_id -> (collection, life) of every entry of user "u", rule "log".
std::map<std::string, std::pair<std::string, std::uint64_t>> loaded(const AnalyticsState& s) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  for (const AnalyticsLogEntry& e : s.recent_events("u", "log", 100, kAll)) {
    out[*e.doc_id] = {e.collection, e.life};
  }
  return out;
}

// "c" lives in life 7, "suspended" (not registered) in life 9; "al" (an alias name) and "gone"
// hold no collection.
const auto life_now = [](std::string_view name) -> std::optional<std::uint64_t> {
  if (name == "c") return 7;
  if (name == "suspended") return 9;
  return std::nullopt;
};

TEST(AnalyticsEventsFile, AnOlderFileBelongsToTheNamesItWasWrittenUnder) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  // As the build before wrote it: no life.
  dir.write(R"([
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "a", "user_id": "u", "timestamp": 1},
  {"name": "log", "event_type": "click", "collection": "al", "doc_id": "b", "user_id": "u", "timestamp": 2},
  {"name": "log", "event_type": "click", "collection": "suspended", "doc_id": "c", "user_id": "u", "timestamp": 3}
])");
  AnalyticsState s;
  auto load = load_analytics_events(dir.path, s, life_now);
  ASSERT_TRUE(load) << load.error().message;
  using Made = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(loaded(s), (std::map<std::string, Made>{{"a", {"c", 7}}, {"c", {"suspended", 9}}}));

  // Saved again, each entry names its life, and reads back the same.
  ASSERT_TRUE(save_analytics_events(dir.path, s));
  AnalyticsState again;
  ASSERT_TRUE(load_analytics_events(dir.path, again, life_now));
  EXPECT_EQ(loaded(again), loaded(s));
}

TEST(AnalyticsEventsFile, AnEntryOfALifeTheNameNoLongerHasIsLeftOut) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  dir.write(R"([
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "old", "user_id": "u", "timestamp": 1, "life": 3},
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "now", "user_id": "u", "timestamp": 2, "life": 7},
  {"name": "log", "event_type": "click", "collection": "gone", "doc_id": "kept", "user_id": "u", "timestamp": 3, "life": 5}
])");
  AnalyticsState s;
  ASSERT_TRUE(load_analytics_events(dir.path, s, life_now));
  using Made = std::pair<std::string, std::uint64_t>;
  // A name with no collection keeps its entries (a list put back may hold that life again);
  // they are shown only to that life.
  EXPECT_EQ(loaded(s), (std::map<std::string, Made>{{"now", {"c", 7}}, {"kept", {"gone", 5}}}));
}

TEST(AnalyticsPendingFile, CountsComeBackPendingExceptThoseOfAnEarlierLife) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  const auto no_file = [](const std::vector<AnalyticsRule>&) -> Status { return {}; };
  const std::vector<AnalyticsRule> rules = {
      {.name = "pop",
       .type = "popular_queries",
       .collection = "c",
       .event_type = "search",
       .params = AnalyticsRuleParams{.destination_collection = "dest"}},
      {.name = "cnt",
       .type = "counter",
       .collection = "c",
       .event_type = "click",
       .params = AnalyticsRuleParams{.counter_field = "n"}}};
  AnalyticsState s;
  ASSERT_TRUE(s.upsert_rules(rules, no_file));
  // Nothing pending, no file: none is written.
  ASSERT_TRUE(save_analytics_pending(dir.path, s));
  EXPECT_FALSE(fs::exists(dir.path / kAnalyticsPendingFile.file_name));
  s.count_query("pop", "X \"quoted\"", {"c", 7});
  s.count_query("pop", "x \"quoted\"", {"c", 7});
  s.count_query("pop", "earlier", {"c", 3});
  s.add_doc_weight("cnt", "d", std::nullopt, -5, {"c", 7});
  ASSERT_TRUE(save_analytics_pending(dir.path, s));

  AnalyticsState t;
  ASSERT_TRUE(t.upsert_rules(rules, no_file));
  ASSERT_TRUE(load_analytics_pending(dir.path, t, life_now));
  const PendingCounts back = t.pending_counts();
  ASSERT_EQ(back.queries.size(), 1u);
  EXPECT_EQ(back.queries[0].owner(), (PendingOwner{"pop", "c", 7}));
  EXPECT_EQ(back.queries[0].counts, (QueryCounts{{"x \"quoted\"", 2}}));
  ASSERT_EQ(back.deltas.size(), 1u);
  EXPECT_EQ(back.deltas[0].owner(), (PendingOwner{"cnt", "c", 7}));
  EXPECT_EQ(back.deltas[0].deltas, (DocDeltas{{"d", -5}}));
  EXPECT_EQ(t.pending_keys(), 2u);

  // With nothing left pending, the file becomes an empty list.
  (void)t.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_TRUE(save_analytics_pending(dir.path, t));
  AnalyticsState u;
  ASSERT_TRUE(u.upsert_rules(rules, no_file));
  ASSERT_TRUE(load_analytics_pending(dir.path, u, life_now));
  EXPECT_EQ(u.pending_keys(), 0u);
}

}  // namespace
}  // namespace halvex::analytics
