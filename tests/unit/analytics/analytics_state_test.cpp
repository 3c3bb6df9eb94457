// AnalyticsState: counting and capture, the bounds on the log and on pending keys, the status
// snapshot, the flush hand-over and rule changes that fail to persist.
#include "analytics/analytics_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"

namespace halvex::analytics {
namespace {

// Builds a search rule that writes to "dest". Leaving `capture` unset is different from false: an
// unset switch lets searches on the collection be counted automatically, while false leaves only
// direct count_query calls.
AnalyticsRule query_rule(std::string name, std::string type, std::string collection,
                         std::optional<bool> capture = std::nullopt) {
  return {.name = std::move(name),
          .type = std::move(type),
          .collection = std::move(collection),
          .event_type = "search",
          .params = AnalyticsRuleParams{.destination_collection = "dest",
                                        .capture_search_requests = capture}};
}

// Builds a click rule that counts per document instead of per query text, so it has a counter
// field and no capture switch. Its collection is fixed to "c", whatever its name.
AnalyticsRule counter_rule(std::string name) {
  return {.name = std::move(name),
          .type = "counter",
          .collection = "c",
          .event_type = "click",
          .params = AnalyticsRuleParams{.counter_field = "n"}};
}

// Persist step that succeeds without writing: a default Status is success. Tests that need the
// write to fail pass their own callback instead.
const auto no_file = [](const std::vector<AnalyticsRule>&) -> Status { return {}; };

// ASSERT_TRUE returns from this helper only. A refused upsert marks the test as failed, but the
// calling test runs on with the rules it had before.
void add(AnalyticsState& s, std::vector<AnalyticsRule> rules) {
  ASSERT_TRUE(s.upsert_rules(std::move(rules), no_file));
}

// rule name -> pending counts, taking everything.
std::map<std::string, std::map<std::string, std::uint64_t>> take_queries(AnalyticsState& s) {
  std::map<std::string, std::map<std::string, std::uint64_t>> out;
  // The deltas of counter rules taken by the same call are thrown away, so a test that needs both
  // kinds calls take_pending itself. Batches are merged by rule name alone, and insert keeps the
  // first count of a repeated text, so this suits rules with one batch each.
  for (auto& b : s.take_pending([](const AnalyticsRule&) { return true; }).queries) {
    out[b.rule.name].insert(b.counts.begin(), b.counts.end());
  }
  return out;
}

// Automatic capture and direct counting follow different rules. Capture looks at the collection,
// the rule's switch and the number of hits, and passes over "*" and the empty text. A direct
// count_query names its rule, works even when capture is off for it, and accepts "*". Both fold
// case before counting.
TEST(AnalyticsCapture, CountsByRuleTypeCaseAndSwitch) {
  AnalyticsState s;
  EXPECT_FALSE(s.capture_enabled());
  add(s,
      {query_rule("pop", "popular_queries", "books"), query_rule("none", "nohits_queries", "books"),
       query_rule("off", "popular_queries", "books", false),
       query_rule("alias", "popular_queries", "books_alias")});
  EXPECT_TRUE(s.capture_enabled());
  // Three hits: this counts for "pop" only. The next call has no hits and counts for both "pop"
  // and "none", which is how "shoes" ends at 2 in one and 1 in the other.
  capture_search_query(s, "books", "Shoes", 3);
  capture_search_query(s, "books", "shoes", 0);
  capture_search_query(s, "books", "ÉCOLE", 0);
  capture_search_query(s, "books", "*", 0);
  capture_search_query(s, "books", "", 0);
  capture_search_query(s, "other", "shoes", 0);
  s.count_query("off", "Shoes");
  s.count_query("pop", "*");
  const auto taken = take_queries(s);
  using Counts = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(taken.at("pop"), (Counts{{"shoes", 2}, {"école", 1}, {"*", 1}}));
  EXPECT_EQ(taken.at("none"), (Counts{{"shoes", 1}, {"école", 1}}));
  EXPECT_EQ(taken.at("off"), (Counts{{"shoes", 1}}));
  // A rule is matched on the collection name it holds, so searches on "books" give the rule for
  // "books_alias" no batch at all, not an empty one.
  EXPECT_FALSE(taken.contains("alias"));
  // Taking a batch gives back its share of both bounds, the number of keys and their bytes.
  EXPECT_EQ(s.pending_keys(), 0u);
  EXPECT_EQ(s.pending_key_bytes(), 0u);
}

// The length limit applies to the text after lower-casing, because that form becomes the key and
// lower-casing can make a text longer.
TEST(AnalyticsCapture, TextsLongerThanAnIdOnceLowerCasedAreNotCounted) {
  AnalyticsState s;
  add(s, {query_rule("pop", "popular_queries", "books")});
  std::string dotted_i;  // U+0130: two bytes, three once lower-cased
  // 21,845 characters take 43,690 bytes as written and 65,535 once lower-cased.
  for (int i = 0; i < 21845; ++i) dotted_i += "\u0130";
  EXPECT_TRUE(s.count_query("pop", dotted_i));  // 65,535 bytes lower-cased: the longest id
  // One more character makes 43,692 bytes as written, still under the limit, but 65,538
  // lower-cased. A check on the raw text alone would let it through.
  EXPECT_FALSE(s.count_query("pop", dotted_i + "\u0130"));
  EXPECT_TRUE(s.count_query("pop", std::string(kMaxQueryTextBytes, 'X')));
  EXPECT_FALSE(s.count_query("pop", std::string(kMaxQueryTextBytes + 1, 'x')));
  // The capture path must hold the same limit. It returns nothing to check here, so a text wrongly
  // admitted would show as a third key below.
  capture_search_query(s, "books", dotted_i + "\u0130", 0);
  const auto taken = take_queries(s);
  ASSERT_EQ(taken.at("pop").size(), 2u);
  for (const auto& [text, n] : taken.at("pop")) {
    EXPECT_EQ(text.size(), kMaxQueryTextBytes);
    EXPECT_EQ(n, 1u);
  }
}

// capture_enabled is true while at least one query rule has capture on. Counter rules and rules
// with the switch off do not raise it, and it has to be worked out again on each upsert and
// removal.
TEST(AnalyticsCapture, SwitchFollowsTheRuleSet) {
  AnalyticsState s;
  add(s, {query_rule("off", "popular_queries", "b", false), counter_rule("c")});
  EXPECT_FALSE(s.capture_enabled());
  add(s, {query_rule("on", "nohits_queries", "b")});
  EXPECT_TRUE(s.capture_enabled());
  ASSERT_TRUE(s.remove_rule("on", no_file));
  EXPECT_FALSE(s.capture_enabled());
  capture_search_query(s, "b", "x", 0);
  EXPECT_EQ(s.pending_keys(), 0u);
}

// Four threads add to the same ten keys, so a lost update would leave the total below 4 x 1000 =
// 4000. The thread number is passed as the hit count, which a popular_queries rule ignores.
TEST(AnalyticsCapture, ConcurrentCountsAddUpExactly) {
  AnalyticsState s;
  add(s, {query_rule("pop", "popular_queries", "b")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 1000; ++i) capture_search_query(s, "b", "q" + std::to_string(i % 10), t);
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  const auto taken = take_queries(s);
  for (const auto& [text, n] : taken.at("pop")) total += n;
  EXPECT_EQ(total, 4000u);
}

// Weights add up per document id, and a sum that would leave the int64 range stays at its end,
// since signed overflow would be undefined behaviour.
TEST(AnalyticsDeltas, WeightsPerIdSaturating) {
  AnalyticsState s;
  add(s, {counter_rule("c")});
  // "d1" is named both as the single id and in the list, and each mention counts: 2 + 2 = 4. "d2"
  // is named once and gets 2.
  s.add_doc_weight("c", "d1", std::vector<std::string>{"d1", "d2"}, 2);
  s.add_doc_weight("c", std::nullopt, std::vector<std::string>{"d3"}, -3);
  s.add_doc_weight("c", "d4", std::nullopt, 0);
  s.add_doc_weight("c", "big", std::nullopt, std::numeric_limits<std::int64_t>::max());
  s.add_doc_weight("c", "big", std::nullopt, 5);
  s.add_doc_weight("c", "small", std::nullopt, std::numeric_limits<std::int64_t>::min());
  s.add_doc_weight("c", "small", std::nullopt, -1);
  // Seven calls, but six distinct ids: the status counts keys, not events. "d4" is among them
  // although its weight is 0.
  EXPECT_EQ(s.status().doc_counter_events, 6u);
  auto pending = s.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_EQ(pending.deltas.size(), 1u);
  const DocDeltas& d = pending.deltas[0].deltas;
  EXPECT_EQ(d.at("d1"), 4);
  EXPECT_EQ(d.at("d2"), 2);
  EXPECT_EQ(d.at("d3"), -3);
  EXPECT_EQ(d.at("d4"), 0);
  EXPECT_EQ(d.at("big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(d.at("small"), std::numeric_limits<std::int64_t>::min());
}

// The callback is shown the total each target would reach, made of this call's weight, what is
// pending for the rule itself and what is pending for the rules listed as sharing. The weight is
// added only if it accepts all targets.
TEST(AnalyticsDeltas, ConditionalWeightSeesWhatIsPendingAndCountsAllOrNothing) {
  AnalyticsState s;
  add(s, {counter_rule("c"), counter_rule("other"), counter_rule("elsewhere")});
  s.add_doc_weight("c", "d1", std::nullopt, 3);
  s.add_doc_weight("other", "d1", std::nullopt, 10);
  s.add_doc_weight("elsewhere", "d1", std::nullopt, 100);
  const std::vector<std::string> sharing{"other"};
  // Asked once per distinct target: d1 with 2 (named twice) + 3 + 10, d2 with 2.
  std::vector<std::pair<std::string, std::int64_t>> asked;
  auto record = [&](std::string_view id, std::int64_t delta) {
    asked.emplace_back(std::string(id), delta);
    return true;
  };
  EXPECT_TRUE(
      s.add_doc_weight_if("c", sharing, "d1", std::vector<std::string>{"d2", "d1"}, 1, record));
  // For "d1" that is 1 + 1 from this call, 3 from "c" and 10 from "other", so 15. The 100 under
  // "elsewhere" stays out because that rule is not listed. "d2" has nothing pending and is asked
  // about with 1.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::int64_t>>{{"d1", 15}, {"d2", 1}}));
  // One refusal counts nothing, for any target.
  auto refuse_d2 = [](std::string_view id, std::int64_t) { return id != "d2"; };
  EXPECT_FALSE(
      s.add_doc_weight_if("c", sharing, "d1", std::vector<std::string>{"d2", "d3"}, 1, refuse_d2));
  // Only the batch of "c" is taken. It holds 3 + 2 = 5 for "d1": the 10 of the sharing rule was
  // read for the check, not moved into this one.
  auto pending = s.take_pending([](const AnalyticsRule& r) { return r.name == "c"; });
  ASSERT_EQ(pending.deltas.size(), 1u);
  const DocDeltas& d = pending.deltas[0].deltas;
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at("d1"), 5);
  EXPECT_EQ(d.at("d2"), 1);
}

// Counts handed to a flush are neither pending nor in the document yet. They must still be part of
// the total shown to the callback, or a limit could be passed while a flush runs. Each batch
// therefore has to end in restore or delta_batch_done.
TEST(AnalyticsDeltas, ConditionalWeightCountsWhatAFlushHasTakenUntilItIsWritten) {
  AnalyticsState s;
  add(s, {counter_rule("c")});
  s.add_doc_weight("c", "d", std::nullopt, 4);
  auto taken = s.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_EQ(taken.deltas.size(), 1u);
  std::int64_t seen = 0;
  auto record = [&](std::string_view, std::int64_t delta) {
    seen = delta;
    // Refusing each time keeps the check from adding anything, so the later totals depend only on
    // what happens to the batch.
    return false;
  };
  // Nothing is pending now, yet the 4 in the flush's hands and the new 1 make 5.
  EXPECT_FALSE(s.add_doc_weight_if("c", {}, "d", std::nullopt, 1, record));
  EXPECT_EQ(seen, 5);
  // Put back: counted once, as pending.
  s.restore(taken.deltas[0]);
  EXPECT_FALSE(s.add_doc_weight_if("c", {}, "d", std::nullopt, 1, record));
  EXPECT_EQ(seen, 5);
  // Written: the document holds it now.
  taken = s.take_pending([](const AnalyticsRule&) { return true; });
  // Once the batch is reported as done its 4 is no longer added, and only the new 1 is left.
  s.delta_batch_done(taken.deltas[0]);
  EXPECT_FALSE(s.add_doc_weight_if("c", {}, "d", std::nullopt, 1, record));
  EXPECT_EQ(seen, 1);
}

// Eight threads make 1600 attempts against a limit of 50. If the check and the addition were
// separate steps, two threads could both see 50 as the next total and both add, ending at 51.
TEST(AnalyticsDeltas, ConditionalWeightChecksAndCountsAsOneStep) {
  AnalyticsState s;
  add(s, {counter_rule("c")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        s.add_doc_weight_if("c", {}, "d", std::nullopt, 1,
                            [](std::string_view, std::int64_t delta) { return delta <= 50; });
      }
    });
  }
  for (auto& t : threads) t.join();
  auto pending = s.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_EQ(pending.deltas.size(), 1u);
  EXPECT_EQ(pending.deltas[0].deltas.at("d"), 50);
}

// Pins the bounds to literal numbers, so that changing one is a deliberate step. The defaults of
// AnalyticsLimits have to follow the constants, as other tests override a single field and rely on
// the rest.
TEST(AnalyticsLimits, NamedBounds) {
  EXPECT_EQ(kMaxLogEntries, 10'000u);
  EXPECT_EQ(kMaxLogTextBytes, 32u << 20);
  EXPECT_EQ(kMaxEventDataBytes, 65'536u);
  EXPECT_EQ(kMaxPendingKeys, 1'000'000u);
  EXPECT_EQ(kMaxPendingKeyBytes, 64u << 20);
  const AnalyticsLimits defaults;
  EXPECT_EQ(defaults.log_entries, kMaxLogEntries);
  EXPECT_EQ(defaults.pending_keys, kMaxPendingKeys);
}

// A `query_bytes` of 0 leaves the query unset instead of empty, which is what keeps such an entry
// out of query_log_events.
AnalyticsLogEntry entry(std::string user, std::string doc, std::size_t query_bytes = 0) {
  AnalyticsLogEntry e{.name = "log", .event_type = "click", .collection = "c"};
  e.user_id = std::move(user);
  e.doc_id = std::move(doc);
  if (query_bytes) e.query = std::string(query_bytes, 'q');
  return e;
}

// Keeps the order it is given, so the expected lists also check newest first. Each entry passed in
// must have a doc_id, as it is read without a check.
std::vector<std::string> docs_of(const std::vector<AnalyticsLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(*e.doc_id);
  return out;
}

// Accepts each pair of collection and life, for tests that are not about access by collection.
const auto kAll = [](std::string_view, std::uint64_t) { return true; };

TEST(AnalyticsLog, OldestLeaveAtTheEntryBound) {
  AnalyticsState s;
  // The bound is included, so this logs one entry too many: ids 0 to 10,000, of which the first
  // must go.
  for (std::size_t i = 0; i <= kMaxLogEntries; ++i) s.log_event(entry("u", std::to_string(i)));
  EXPECT_EQ(s.status().doc_log_events, kMaxLogEntries);
  // Asks for more than may be returned at once. The answer is cut to kMaxEventsReturned, starting
  // from the newest.
  auto newest = s.recent_events("u", "log", 5000, kAll);
  ASSERT_EQ(newest.size(), kMaxEventsReturned);
  EXPECT_EQ(*newest.front().doc_id, std::to_string(kMaxLogEntries));
  // Entry 0 went; entry 1 is the oldest left.
  AnalyticsState small({.log_entries = 3});
  for (int i = 0; i < 4; ++i) small.log_event(entry("u", std::to_string(i)));
  EXPECT_EQ(docs_of(small.recent_events("u", "log", 10, kAll)),
            (std::vector<std::string>{"3", "2", "1"}));
}

// Room is made by dropping from the old end until the total fits, and a total equal to the bound
// fits. After the third entry, 111 - 51 leaves 60 bytes.
TEST(AnalyticsLog, OldestLeaveAtTheTextBound) {
  // Each entry holds 3 + 5 + 1 + 1 + 1 = 11 bytes of names plus its query.
  AnalyticsState s({.log_text_bytes = 100});
  s.log_event(entry("u", "1", 40));  // 51
  s.log_event(entry("u", "2", 38));  // 100 in all: at the bound, both stay
  EXPECT_EQ(docs_of(s.recent_events("u", "log", 10, kAll)), (std::vector<std::string>{"2", "1"}));
  s.log_event(entry("u", "3", 0));  // 111: the oldest goes
  EXPECT_EQ(docs_of(s.recent_events("u", "log", 10, kAll)), (std::vector<std::string>{"3", "2"}));
}

TEST(AnalyticsLog, RecentEventsByUserNameAndCollection) {
  AnalyticsState s;
  s.log_event(entry("u1", "a"));
  AnalyticsLogEntry hidden = entry("u1", "b");
  hidden.collection = "secret";
  s.log_event(hidden);
  s.log_event(entry("u2", "c"));
  // An entry without a user id is still logged, but a lookup by user does not return it.
  AnalyticsLogEntry no_user = entry("u1", "d");
  no_user.user_id.reset();
  s.log_event(no_user);
  s.log_event(entry("u1", "e"));
  EXPECT_EQ(docs_of(s.recent_events("u1", "log", 10, kAll)),
            (std::vector<std::string>{"e", "b", "a"}));
  EXPECT_EQ(docs_of(s.recent_events("u1", "log", 2, kAll)), (std::vector<std::string>{"e", "b"}));
  EXPECT_TRUE(s.recent_events("u1", "log", 0, kAll).empty());
  EXPECT_TRUE(s.recent_events("u1", "other", 10, kAll).empty());
  EXPECT_EQ(docs_of(s.recent_events(
                "u1", "log", 10, [](std::string_view c, std::uint64_t) { return c != "secret"; })),
            (std::vector<std::string>{"e", "a"}));
  // Entries `visible` refuses do not count towards the limit.
  auto not_e = [](const AnalyticsLogEntry& e) { return *e.doc_id != "e"; };
  // Passed by pointer below, so the filter needs a name and has to outlive the calls.
  const AnalyticsState::EntryFilter visible = not_e;
  EXPECT_EQ(docs_of(s.recent_events("u1", "log", 1, kAll, &visible)),
            (std::vector<std::string>{"b"}));
  EXPECT_EQ(docs_of(s.recent_events("u1", "log", 10, kAll, &visible)),
            (std::vector<std::string>{"b", "a"}));
}

// A life tells apart a collection that was dropped from one created later under the same name.
// Forgetting "c" in life 1 must leave life 2 of "c" alone, and also "d", which has the same life
// number.
TEST(AnalyticsLog, ADropTakesTheEntriesAndCountsOfItsLifeOnly) {
  AnalyticsState s;
  add(s, {query_rule("pop", "popular_queries", "c"), counter_rule("cnt")});
  auto logged = [&](std::string doc, std::string collection, std::uint64_t life) {
    AnalyticsLogEntry e = entry("u", std::move(doc));
    e.collection = std::move(collection);
    e.life = life;
    s.log_event(std::move(e));
  };
  logged("old", "c", 1);
  logged("new", "c", 2);
  logged("other", "d", 1);
  s.count_query("pop", "x", {"c", 1});
  s.count_query("pop", "y", {"c", 2});
  capture_search_query(s, "c", "z", 3, 1);
  s.add_doc_weight("cnt", "d1", std::nullopt, 1, {"c", 1});
  s.add_doc_weight("cnt", "d2", std::nullopt, 1, {"c", 2});
  // The counts of one rule in two lives of its collection are kept apart.
  EXPECT_EQ(s.status().popular_prefix_queries, 3u);
  // Removes the entry "old", the texts "x" and "z" and the delta for "d1". The call needs no rule
  // name: the log, query counts and document deltas are all covered.
  s.forget_collection("c", 1);
  EXPECT_EQ(docs_of(s.recent_events("u", "log", 10, kAll)),
            (std::vector<std::string>{"other", "new"}));
  // Each collection and life is asked about on its own.
  EXPECT_EQ(docs_of(s.recent_events(
                "u", "log", 10,
                [](std::string_view c, std::uint64_t life) { return c == "c" && life == 2; })),
            (std::vector<std::string>{"new"}));
  auto pending = s.take_pending([](const AnalyticsRule&) { return true; });
  // Before the drop "pop" had counts in two lives. Only the batch for life 2 is left, with "y"
  // alone.
  ASSERT_EQ(pending.queries.size(), 1u);
  EXPECT_EQ(pending.queries[0].life, 2u);
  EXPECT_EQ(pending.queries[0].counts, (QueryCounts{{"y", 1}}));
  ASSERT_EQ(pending.deltas.size(), 1u);
  EXPECT_EQ(pending.deltas[0].collection, "c");
  EXPECT_EQ(pending.deltas[0].deltas, (DocDeltas{{"d2", 1}}));
  EXPECT_EQ(s.pending_keys(), 0u);
}

// Query texts and document ids share one bound: "a", "b" and "d1" fill the three places. At the
// bound only new keys are refused, so counts already being kept stay right.
TEST(AnalyticsPending, NewKeysStopAtTheKeyBoundButKnownKeysCount) {
  // Has to exist before the first dropped key, or the single warning would not be captured.
  log::LogCapture capture;
  AnalyticsState s({.pending_keys = 3});
  add(s, {query_rule("pop", "popular_queries", "b"), counter_rule("c")});
  s.count_query("pop", "a");
  s.count_query("pop", "b");
  s.add_doc_weight("c", "d1", std::nullopt, 1);
  s.count_query("pop", "c");                     // a fourth key: dropped
  s.add_doc_weight("c", "d2", std::nullopt, 1);  // dropped
  s.count_query("pop", "A");                     // known key: counted
  s.add_doc_weight("c", "d1", std::nullopt, 1);  // known key: counted
  EXPECT_EQ(s.pending_keys(), 3u);
  // One warning however many keys are dropped within the minute.
  const auto warnings =
      capture.find("Analytics pending counts full; new keys dropped until the next flush");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  auto pending = s.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_EQ(pending.queries.size(), 1u);
  EXPECT_EQ(pending.queries[0].counts.size(), 2u);
  EXPECT_EQ(pending.queries[0].counts.at("a"), 2u);
  EXPECT_EQ(pending.deltas[0].deltas.size(), 1u);
  EXPECT_EQ(pending.deltas[0].deltas.at("d1"), 2);
  // A flush frees the room again.
  s.count_query("pop", "c");
  EXPECT_EQ(s.pending_keys(), 1u);
}

// Each text counts with its own length, 5 + 5 = 10 here; the rule's name is not added. A text that
// does not fit is dropped whole.
TEST(AnalyticsPending, NewKeysStopAtTheByteBound) {
  AnalyticsState s({.pending_key_bytes = 10});
  add(s, {query_rule("pop", "popular_queries", "b")});
  s.count_query("pop", "12345");
  s.count_query("pop", "67890");  // exactly 10 bytes: admitted
  s.count_query("pop", "x");      // 11: dropped
  EXPECT_EQ(s.pending_key_bytes(), 10u);
  EXPECT_EQ(take_queries(s).at("pop").size(), 2u);
  EXPECT_EQ(s.pending_key_bytes(), 0u);
}

TEST(AnalyticsPending, TakeLeavesRefusedAndDropsUndefinedRules) {
  AnalyticsState s;
  add(s, {query_rule("a", "popular_queries", "b"), query_rule("z", "nohits_queries", "b"),
          counter_rule("c")});
  s.count_query("a", "x");
  s.count_query("z", "x");
  s.add_doc_weight("c", "d", std::nullopt, 1);
  // The filter refuses "z", whose count stays pending and keeps its place under the bound for a
  // later flush.
  auto pending = s.take_pending([](const AnalyticsRule& r) { return r.name != "z"; });
  EXPECT_EQ(pending.queries.size(), 1u);
  EXPECT_EQ(pending.queries[0].rule.name, "a");
  EXPECT_EQ(pending.deltas.size(), 1u);
  EXPECT_EQ(s.status().nohits_prefix_queries, 1u);
  EXPECT_EQ(s.pending_keys(), 1u);

  // A batch put back adds to what arrived meanwhile, saturating.
  s.count_query("a", "x");
  // One count for "x" has arrived since the take. Adding the largest value to it must stay at that
  // value; wrapping round would give 0.
  pending.queries[0].counts["x"] = std::numeric_limits<std::uint64_t>::max();
  s.restore(pending.queries[0]);
  s.restore(pending.deltas[0]);
  EXPECT_EQ(take_queries(s).at("a").at("x"), std::numeric_limits<std::uint64_t>::max());

  // The counts of a deleted rule go with it; counts left under a name no longer defined are
  // dropped by the next take.
  s.count_query("z", "y");
  ASSERT_TRUE(s.remove_rule("z", no_file));
  EXPECT_EQ(s.status().nohits_prefix_queries, 0u);
  // Stands for a batch whose rule disappeared while it was out. The restore itself is accepted,
  // and the next take discards the counts and frees their keys.
  pending.queries[0].rule.name = "gone";
  s.restore(pending.queries[0]);
  EXPECT_TRUE(take_queries(s).empty());
  EXPECT_EQ(s.pending_keys(), 0u);
}

// A rule's life separates it from a later rule of the same name. It is not zero, survives a change
// to the rule and differs after a delete and create.
TEST(AnalyticsPending, ARuleCreatedAgainUnderItsNameHoldsNoneOfTheDeletedRulesCounts) {
  AnalyticsState s;
  add(s, {query_rule("pop", "popular_queries", "b"), counter_rule("c")});
  const std::uint64_t first = s.get_rule("pop")->life;
  EXPECT_NE(first, 0u);
  // A change keeps the life.
  add(s, {query_rule("pop", "popular_queries", "b", false)});
  EXPECT_EQ(s.get_rule("pop")->life, first);
  s.count_query("pop", "old");
  s.add_doc_weight("c", "d", std::nullopt, 4);
  auto taken = s.take_pending([](const AnalyticsRule&) { return true; });
  ASSERT_EQ(taken.queries.size(), 1u);
  ASSERT_EQ(taken.deltas.size(), 1u);

  // Deleted while a flush held its counts, then created again: the new rule has a new life,
  // and what the flush puts back (or a start loads) for the deleted one is never taken.
  ASSERT_TRUE(s.remove_rule("pop", no_file));
  ASSERT_TRUE(s.remove_rule("c", no_file));
  s.count_query("pop", "between");              // no rule: nothing counted
  s.add_doc_weight("c", "d", std::nullopt, 1);  // likewise
  EXPECT_EQ(s.pending_keys(), 0u);
  add(s, {query_rule("pop", "popular_queries", "b"), counter_rule("c")});
  EXPECT_NE(s.get_rule("pop")->life, first);
  // The batch carries the rule as it was when taken, with its old life, so its counts are not
  // credited to the new rule despite the equal name.
  s.restore(taken.queries[0]);
  s.restore(taken.deltas[0]);
  s.count_query("pop", "new");
  EXPECT_EQ(s.status().popular_prefix_queries, 1u);
  EXPECT_EQ(s.status().doc_counter_events, 0u);
  // pending_counts looks without taking: the second call and the take after it still find what is
  // there. It leaves out the deleted rules' counts just as the status does.
  EXPECT_EQ(s.pending_counts().queries.size(), 1u);
  EXPECT_TRUE(s.pending_counts().deltas.empty());
  EXPECT_EQ(take_queries(s),
            (std::map<std::string, std::map<std::string, std::uint64_t>>{{"pop", {{"new", 1}}}}));
  // The take also cleared the stale batches, so they hold no room under the bound.
  EXPECT_EQ(s.pending_keys(), 0u);
}

// The query figures count distinct texts after lower-casing, so "a", "A" and "b" make 2. The log
// figures count entries.
TEST(AnalyticsStatusTest, CountsDistinctTextsOfDefinedQueryRules) {
  AnalyticsState s;
  EXPECT_EQ(s.status().popular_prefix_queries, 0u);
  add(s, {query_rule("p", "popular_queries", "b"), query_rule("n", "nohits_queries", "b")});
  s.count_query("p", "a");
  s.count_query("p", "A");
  s.count_query("p", "b");
  s.count_query("n", "a");
  // Has a query, a single document and a list of documents. It adds one to each of the two log
  // figures, however many ids it names.
  AnalyticsLogEntry both = entry("u", "d", 1);
  both.doc_ids = std::vector<std::string>{"x"};
  s.log_event(both);
  s.log_event(entry("u", "e"));
  const AnalyticsStatus st = s.status();
  EXPECT_EQ(st.popular_prefix_queries, 2u);
  EXPECT_EQ(st.nohits_prefix_queries, 1u);
  EXPECT_EQ(st.doc_log_events, 2u);
  EXPECT_EQ(st.query_log_events, 1u);
  EXPECT_EQ(st.log_prefix_queries + st.query_counter_events, 0u);
}

// The callback receives the whole rule set as it would become, before the change takes effect. An
// error from it must leave the rules, and the capture switch that follows from them, as they were.
TEST(AnalyticsRules, AFailedPersistChangesNothing) {
  AnalyticsState s;
  add(s, {query_rule("b", "popular_queries", "x"), query_rule("a", "popular_queries", "x")});
  std::vector<std::string> seen;
  auto failing = [&](const std::vector<AnalyticsRule>& next) -> Status {
    seen.clear();
    for (const auto& r : next) seen.push_back(r.name);
    return fail(ErrorKind::Io, "Failed to persist analytics rules: disk full");
  };
  EXPECT_FALSE(s.upsert_rules({query_rule("B", "log", "x")}, failing));
  // The proposed set comes sorted by name in byte order, which puts "B" before "a".
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_FALSE(s.get_rule("B"));
  auto removed = s.remove_rule("a", failing);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(s.get_rule("a"));
  EXPECT_TRUE(s.capture_enabled());
  // Removing an unknown name succeeds with false even though the callback would fail. The caller
  // can thus tell "nothing to remove" from a failed write.
  auto missing = s.remove_rule("nope", failing);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::vector<std::string> listed;
  for (const auto& r : s.list_rules_sorted()) listed.push_back(r.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace halvex::analytics
