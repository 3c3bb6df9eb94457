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
#include "common/log_capture.hpp"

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

// "c" lives in life 7, "suspended" (not registered) in life 9, both created at second 100;
// "al" (an alias name) and "gone" hold no collection.
const auto life_now = [](std::string_view name) -> std::optional<NameLife> {
  if (name == "c") return NameLife{7, 100};
  if (name == "suspended") return NameLife{9, 100};
  return std::nullopt;
};

TEST(AnalyticsEventsFile, AnOlderFileBelongsToTheNamesItWasWrittenUnder) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  // As the build before wrote it: no life. An entry logged before the collection of its name
  // was created (second 99, "early") was an earlier collection's.
  dir.write(R"([
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "a", "user_id": "u", "timestamp": 100},
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "early", "user_id": "u", "timestamp": 99},
  {"name": "log", "event_type": "click", "collection": "al", "doc_id": "b", "user_id": "u", "timestamp": 200},
  {"name": "log", "event_type": "click", "collection": "suspended", "doc_id": "c", "user_id": "u", "timestamp": 300}
])");
  log::LogCapture capture;
  AnalyticsState s;
  auto load = load_analytics_events(dir.path, s, life_now);
  ASSERT_TRUE(load) << load.error().message;
  using Made = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(loaded(s), (std::map<std::string, Made>{{"a", {"c", 7}}, {"c", {"suspended", 9}}}));
  const auto earlier =
      capture.find("Analytics events logged before their collection was created were not loaded");
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].level, log::Level::Warn);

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

const std::vector<AnalyticsRule> kPendingRules = {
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
const auto no_rules_file = [](const std::vector<AnalyticsRule>&) -> Status { return {}; };
// No flush marked anything in these files.
const auto no_mark = [](const FlushMark&, std::string_view) -> std::int64_t { return 0; };

TEST(AnalyticsPendingFile, CountsComeBackPendingExceptThoseOfAnEarlierLife) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  AnalyticsState s;
  ASSERT_TRUE(s.upsert_rules(kPendingRules, no_rules_file));
  // Nothing pending, no file: none is written.
  ASSERT_TRUE(save_analytics_pending(dir.path, s));
  EXPECT_FALSE(fs::exists(dir.path / kAnalyticsPendingFile.file_name));
  s.count_query("pop", "X \"quoted\"", {"c", 7});
  s.count_query("pop", "x \"quoted\"", {"c", 7});
  s.count_query("pop", "earlier", {"c", 3});
  s.add_doc_weight("cnt", "d", std::nullopt, -5, {"c", 7});
  ASSERT_TRUE(save_analytics_pending(dir.path, s));

  // The next start: the rules file gives the rules their lives again.
  log::LogCapture capture;
  AnalyticsState t;
  t.load(s.list_rules_sorted());
  ASSERT_TRUE(load_analytics_pending(dir.path, t, life_now, no_mark));
  const PendingCounts back = t.pending_counts();
  ASSERT_EQ(back.queries.size(), 1u);
  EXPECT_EQ(back.queries[0].owner(), (PendingOwner{"pop", "c", 7, s.get_rule("pop")->life}));
  EXPECT_EQ(back.queries[0].counts, (QueryCounts{{"x \"quoted\"", 2}}));
  ASSERT_EQ(back.deltas.size(), 1u);
  EXPECT_EQ(back.deltas[0].owner(), (PendingOwner{"cnt", "c", 7, s.get_rule("cnt")->life}));
  EXPECT_EQ(back.deltas[0].deltas, (DocDeltas{{"d", -5}}));
  EXPECT_EQ(t.pending_keys(), 2u);
  // The counts of the earlier life are named.
  const auto earlier =
      capture.find("Analytics counts of an earlier life of their collection dropped");
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].level, log::Level::Warn);
  EXPECT_EQ(earlier[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"rule", "pop"}, {"collection", "c"}, {"keys", "1"}}));

  // With nothing left pending, the file becomes an empty list.
  (void)t.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_TRUE(save_analytics_pending(dir.path, t));
  AnalyticsState u;
  u.load(s.list_rules_sorted());
  ASSERT_TRUE(load_analytics_pending(dir.path, u, life_now, no_mark));
  EXPECT_EQ(u.pending_keys(), 0u);
}

TEST(AnalyticsPendingFile, ADeletedRulesCountsNeverComeBackNotEvenToARuleOfItsName) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  AnalyticsState s;
  ASSERT_TRUE(s.upsert_rules(kPendingRules, no_rules_file));
  s.count_query("pop", "shoes", {"c", 7});
  s.add_doc_weight("cnt", "d", std::nullopt, 4, {"c", 7});
  ASSERT_TRUE(save_analytics_pending(dir.path, s));
  // A clean stop kept them; the rules are then deleted (the file stays as it was), and one is
  // created again under its name.
  ASSERT_TRUE(s.remove_rule("pop", no_rules_file));
  ASSERT_TRUE(s.remove_rule("cnt", no_rules_file));
  ASSERT_TRUE(s.upsert_rules({kPendingRules[1]}, no_rules_file));

  log::LogCapture capture;
  AnalyticsState t;
  t.load(s.list_rules_sorted());
  ASSERT_TRUE(load_analytics_pending(dir.path, t, life_now, no_mark));
  EXPECT_EQ(t.pending_keys(), 0u);
  EXPECT_TRUE(t.take_pending([](const AnalyticsRule&) { return true; }).deltas.empty());
  // A rule of the name in another life is named; a rule with none is simply gone.
  const auto other = capture.find("Analytics counts of an earlier rule of the name dropped");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].fields[0], (std::pair<std::string, std::string>{"rule", "cnt"}));

  // A file written before rules had lives (no rule_life) belongs to rules read without one.
  std::ofstream(dir.path / kAnalyticsPendingFile.file_name)
      << R"([{"rule": "pop", "collection": "c", "life": 7, "queries": {"hat": 3}}])";
  AnalyticsState old;
  old.load({kPendingRules[0]});  // life 0, as an older rules file gives it
  ASSERT_TRUE(load_analytics_pending(dir.path, old, life_now, no_mark));
  auto taken = old.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_EQ(taken.queries.size(), 1u);
  EXPECT_EQ(taken.queries[0].counts, (QueryCounts{{"hat", 3}}));
}

TEST(AnalyticsPendingFile, AMarkedRecordLoadsTheCountsItsWriteDidNotReach) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  AnalyticsState s;
  ASSERT_TRUE(s.upsert_rules(kPendingRules, no_rules_file));
  const PendingOwner owner{"pop", "c", 7, s.get_rule("pop")->life};
  // A flush killed while writing "dest": "a" landed (6), "b" did not (still 1), "c" holds
  // neither value; "d" was not among the written documents (past the rule's limit, say).
  KeptCounts record{owner, {{"a", 5}, {"b", 2}, {"c", 1}, {"d", 9}}, {}, std::nullopt};
  record.flushing = FlushMark{"dest", 11, "count", {{"a", {1, 6}}, {"b", {1, 3}}, {"c", {0, 1}}}};
  {
    auto held = s.lock_pending_file();
    ASSERT_TRUE(write_kept_counts(dir.path, s, held, {record}));
  }
  const std::map<std::string, std::int64_t, std::less<>> now = {{"a", 6}, {"b", 1}, {"c", 4}};
  std::vector<std::string> asked;
  auto value_of = [&](const FlushMark& mark, std::string_view key) -> std::int64_t {
    EXPECT_EQ(mark.collection, "dest");
    EXPECT_EQ(mark.life, 11u);
    EXPECT_EQ(mark.field, "count");
    asked.emplace_back(key);
    return now.find(key)->second;
  };
  log::LogCapture capture;
  AnalyticsState t;
  t.load(s.list_rules_sorted());
  ASSERT_TRUE(load_analytics_pending(dir.path, t, life_now, value_of));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
  auto taken = t.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_EQ(taken.queries.size(), 1u);
  EXPECT_EQ(taken.queries[0].counts, (QueryCounts{{"b", 2}, {"d", 9}}));
  const auto unmatched = capture.find(
      "Analytics counts a flush was writing match neither value of their documents; dropped");
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0].fields[2], (std::pair<std::string, std::string>{"keys", "1"}));
  // What was loaded is what the state holds as the file's records, without the mark.
  auto held = t.lock_pending_file();
  ASSERT_EQ(t.kept(held).size(), 1u);
  EXPECT_EQ(t.kept(held)[0].queries, (QueryCounts{{"b", 2}, {"d", 9}}));
  EXPECT_FALSE(t.kept(held)[0].flushing);
}

}  // namespace
}  // namespace halvex::analytics
