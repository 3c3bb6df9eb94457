// apply_curation_rules: candidates and their order, the query, tag, time and filter conditions,
// the effects and their fold into the request.
#include "search/curation_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "schema/schema_def.hpp"
#include "search/curation_registry.hpp"
#include "search/pinned_hits.hpp"
#include "search/request_filter.hpp"
#include "test_schema.hpp"

namespace halvex::search {
namespace {

// The time windows in these tests are set relative to this second, which the manual clock starts
// at.
constexpr std::int64_t kNow = 1'700'000'000;

// An absent `match` gives an exact rule. The metadata repeats the id, so the text returned by
// apply() names an item.
CurationItem item(std::string id, std::optional<std::string> query,
                  std::optional<std::string> match = std::nullopt) {
  CurationItem i;
  i.id = std::move(id);
  i.rule.query = std::move(query);
  i.rule.match = std::move(match);
  i.metadata = boost::json::value(i.id);  // which item applied first
  return i;
}

// Lets the walk continue past the item; without it the first applying item hides the effects of
// those after it.
CurationItem go_on(CurationItem i) {
  i.stop_processing = false;
  return i;
}

class CurationRules : public ::testing::Test {
 protected:
  // The schema names the sets to consult, so a stored set has no effect unless its name is listed
  // here.
  void SetUp() override { schema_.curation_sets = std::vector<std::string>{"s"}; }

  // Storing under a name that exists replaces the whole set, which lets a test call this
  // repeatedly for "s". The ASSERT returns from this helper alone, so a test goes on after a
  // failed store.
  void store(std::string name, std::vector<CurationItem> items) {
    CurationSet set;
    set.name = std::move(name);
    set.items = std::move(items);
    ASSERT_TRUE(registry_.upsert_set(std::move(set), [](auto) -> Status { return {}; }));
  }

  // The metadata text ("" when none) and the request after the rules.
  std::string apply(SearchRequest& r, std::vector<std::string> tags = {}, bool enabled = true) {
    // as_string() throws for other JSON kinds, so metadata used in these tests must be text. An
    // empty result means no metadata came back, which is also what an applying item without
    // metadata would give.
    auto meta = apply_curation_rules(registry_, schema_, r, enabled, tags);
    return meta ? std::string(meta->as_string()) : std::string();
  }
  std::string apply_q(std::string q, std::vector<std::string> tags = {}) {
    SearchRequest r;
    r.q = std::move(q);
    return apply(r, std::move(tags));
  }

  // The override refers to clock_, so clock_ must be declared first: it is then built earlier and
  // destroyed later.
  common::ManualClock clock_{common::SystemTime(std::chrono::seconds(kNow))};
  common::ScopedClockOverride clock_override_{clock_};
  CurationRegistry registry_;
  schema::Schema schema_ = testing::make_test_schema();
};

TEST_F(CurationRules, QueryConditions) {
  struct Case {
    const char* rule;
    std::optional<std::string> match;
    const char* q;
    bool applies;
  };
  // Exact rules ignore letter case but not outer spaces, so " shoes" misses. "contains" compares
  // runs of words: extra spaces between them do not matter, while "red big shoes" fails because
  // the words are not adjacent. The match kind is itself case-sensitive: "Contains" behaves as an
  // exact rule, matching "RED SHOES" but not a longer query.
  const Case cases[] = {
      {"Shoes", std::nullopt, "shoes", true},
      {"Shoes", std::nullopt, "SHOES", true},
      {"Shoes", std::nullopt, " shoes", false},
      {"Shoes", std::nullopt, "red shoes", false},
      {"red shoes", "contains", "Big RED   shoes now", true},
      {"red shoes", "contains", "red big shoes", false},
      {"red shoes", "Contains", "Big RED shoes now", false},
      {"red shoes", "Contains", "RED SHOES", true},
      {"école", "contains", "ÉCOLE", true},
      {"*", std::nullopt, "", true},
      {"*", "contains", "anything", true},
      {"   ", "contains", "   ", false},  // a "contains" rule without words matches nothing
      {"", std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    // Each round replaces the set, so the case's own rule is the only one that can apply.
    store("s", {item("i", c.rule, c.match)});
    EXPECT_EQ(apply_q(c.q), c.applies ? "i" : "") << c.rule << " / " << c.q;
  }
}

TEST_F(CurationRules, CandidatesRunByIdAndStopProcessingEndsTheWalk) {
  // Stored out of order; absent stop_processing ends the walk at the first applying item.
  store("s", {item("b", "*"), item("a", "*"), item("ab", "*")});
  SearchRequest r;
  r.q = "x";
  EXPECT_EQ(apply(r), "a");

  // Metadata shows the first applying item only, so each item hides a different id to reveal how
  // far the walk went. By id the order is a, ab, b, whatever the order in the stored list.
  CurationItem a = go_on(item("a", "*"));
  a.excludes = std::vector<CurationExclude>{{"1"}};
  CurationItem ab = item("ab", "*");
  ab.excludes = std::vector<CurationExclude>{{"2"}};
  CurationItem b = item("b", "*");
  b.excludes = std::vector<CurationExclude>{{"3"}};
  store("s", {b, ab, a});
  SearchRequest r2;
  EXPECT_EQ(apply(r2), "a");
  EXPECT_EQ(r2.hidden_hits, "1,2");  // "ab" stops before "b"

  // The same id in two sets: the set named first goes first; exact and scanned rules
  // interleave by id; a name without a set is skipped.
  schema_.curation_sets = std::vector<std::string>{"t", "missing", "s"};
  // Both items are called "x" and pin the same document at different positions, so the resulting
  // pin tells which set went first.
  CurationItem xs = go_on(item("x", "shoes"));
  xs.includes = std::vector<CurationInclude>{{"p", 5}};
  CurationItem xt = go_on(item("x", "shoes", "contains"));
  xt.includes = std::vector<CurationInclude>{{"p", 1}};
  store("s", {xs, go_on(item("m", "*")), go_on(item("y", "other"))});
  store("t", {xt, item("z", "*")});
  // The walk is m, x from "t", x from "s", y, z. "m" gives the metadata, x from "t" pins p at 1,
  // and the later pin of p at 5 is dropped. "y" does not match the query, and "z" ends the walk.
  SearchRequest r3;
  r3.q = "SHOES";
  EXPECT_EQ(apply(r3), "m");
  EXPECT_EQ(r3.pinned_hits, "p:1");
}

TEST_F(CurationRules, TagsTimeWindowAndSwitch) {
  // "v" sorts before "w" and goes on, so it shows in the metadata whenever its tag condition
  // holds. One matching tag among several is enough, and the comparison is case-sensitive. An
  // empty tag list sets no condition, as "w" shows.
  CurationItem vip = item("v", "*");
  vip.rule.tags = std::vector<std::string>{"vip"};
  CurationItem open = item("w", "*");
  open.rule.tags = std::vector<std::string>{};
  store("s", {go_on(vip), open});
  EXPECT_EQ(apply_q("q"), "w");
  EXPECT_EQ(apply_q("q", {"x", "vip"}), "v");
  EXPECT_EQ(apply_q("q", {"VIP"}), "w");

  // Both ends of the window are inclusive: an item that ends at kNow still applies at kNow, and
  // one whose start and end are equal lasts one second. An end before the start leaves no moment
  // at which the item applies.
  CurationItem late = item("a", "*");
  late.effective_from_ts = kNow + 1;
  CurationItem ends_now = item("b", "*");
  ends_now.effective_to_ts = kNow;
  CurationItem one_second = item("c", "*");
  one_second.effective_from_ts = kNow;
  one_second.effective_to_ts = kNow;
  CurationItem inverted = item("d", "*");
  inverted.effective_from_ts = kNow;
  inverted.effective_to_ts = kNow - 1;
  store("s", {go_on(late), ends_now});
  EXPECT_EQ(apply_q("q"), "b");
  store("s", {go_on(inverted), one_second});
  EXPECT_EQ(apply_q("q"), "c");
  // The clock is now at kNow + 1. "c" has just ended, so nothing in the stored set applies; in the
  // set stored next, "a" has just started and "b" has ended.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(apply_q("q"), "");
  store("s", {go_on(late), ends_now});
  EXPECT_EQ(apply_q("q"), "a");

  // "a" would apply at this time, so the empty results come from the switch and then from a schema
  // that names no sets.
  SearchRequest r;
  EXPECT_EQ(apply(r, {}, false), "");
  schema_.curation_sets.reset();
  EXPECT_EQ(apply(r), "");

  // The first argument decides when it is present, otherwise the second does; with neither,
  // curation is on.
  EXPECT_TRUE(curation_enabled(std::nullopt, std::nullopt));
  EXPECT_FALSE(curation_enabled(false, true));
  EXPECT_FALSE(curation_enabled(std::nullopt, false));
  EXPECT_TRUE(curation_enabled(true, false));
  EXPECT_EQ(split_nonempty_comma_list(" a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_nonempty_comma_list("").empty());
}

TEST_F(CurationRules, FilterConditionAndFilterEffect) {
  // With no query the filter condition decides alone. It compares text rather than meaning, so one
  // extra space in "brand:= x" makes it miss.
  CurationItem cond = item("a", std::nullopt);
  cond.rule.filter_by = "brand:=x";
  store("s", {cond});
  SearchRequest none;
  EXPECT_EQ(apply(none), "");
  SearchRequest other;
  other.filter_by = "brand:= x";
  EXPECT_EQ(apply(other), "");
  SearchRequest exact;
  exact.filter_by = "brand:=x";
  EXPECT_EQ(apply(exact), "a");

  // The rules' filters are joined in id order and the request's own filter goes in front. Each
  // piece gets its own parentheses, so an `||` inside one piece cannot regroup the others.
  // filter_by_parts keeps the same pieces unjoined, request first.
  CurationItem f1 = go_on(item("1", "*"));
  f1.filter_by = "price:>1";
  CurationItem f2 = item("2", "*");
  f2.filter_by = "stock:<5";
  store("s", {f1, f2});
  SearchRequest r;
  r.filter_by = "brand:=x";
  apply(r);
  EXPECT_EQ(r.filter_by, "(brand:=x) && ((price:>1) && (stock:<5))");
  EXPECT_EQ(r.filter_by_parts, (std::vector<std::string>{"brand:=x", "price:>1", "stock:<5"}));
  auto parsed = parse_request_filter(r, schema_);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->has_value());

  // A request filter that does not parse alone is refused, whatever the rule adds.
  SearchRequest broken;
  // Wrapped in parentheses this text would become `(x:=1) || (brand:=b)`, which is balanced, so
  // the joined filter alone would not show that the request's part is malformed.
  broken.filter_by = "x:=1) || (brand:=b";
  apply(broken);
  EXPECT_FALSE(parse_request_filter(broken, schema_));

  // With no request filter there is no outer pair of parentheses and no empty operand.
  SearchRequest bare;
  apply(bare);
  EXPECT_EQ(bare.filter_by, "(price:>1) && (stock:<5)");
}

TEST_F(CurationRules, EffectsFoldIntoTheRequest) {
  // "x,1" contains the separator of the pinned_hits text and "h:1" its colon, to check that such
  // ids survive the fold whole.
  CurationItem a = go_on(item("a", "*"));
  a.includes = std::vector<CurationInclude>{{"x,1", 1}, {"b", 4}};
  a.excludes = std::vector<CurationExclude>{{"h:1"}};
  a.sort_by = "price:asc";
  a.filter_curated_hits = true;
  CurationItem b = go_on(item("b", "*"));
  b.includes = std::vector<CurationInclude>{{"x,1", 5}, {"d", 2}};
  b.excludes = std::vector<CurationExclude>{{"h:1"}, {"k"}};
  b.sort_by = "price:desc";
  // "a" sets no replacement, so the query comes from "b" although "a" runs first and its sort
  // order wins.
  b.replace_query = "new";
  b.metadata.reset();
  store("s", {b, a});
  SearchRequest r;
  r.q = "old";
  r.pinned_hits = "c:2";
  r.hidden_hits = "z";
  EXPECT_EQ(apply(r), "a");
  EXPECT_EQ(r.q, "new");
  EXPECT_EQ(r.sort_by, "price:asc");
  EXPECT_TRUE(r.filter_curated_hits);
  // Rule pins come first in walk order, then the request's. "b" asks for "x,1" at 5, but "a"
  // already placed it at 1, so the second pin is dropped. Hidden ids follow the same order and
  // keep "h:1" once.
  EXPECT_EQ(r.pinned_hits, "x,1:1,b:4,d:2,c:2");
  EXPECT_EQ(request_pins(r), (std::vector<PinnedHit>{{"x,1", 1}, {"b", 4}, {"d", 2}, {"c", 2}}));
  EXPECT_EQ(r.hidden_hits, "h:1,k,z");
  EXPECT_EQ(request_hidden_ids(r), (std::vector<std::string_view>{"h:1", "k", "z"}));

  // Token removal keeps the request's own letter case and ignores ASCII case only.
  CurationItem red = item("r", "red", "contains");
  // For "Red  Shoes" the matched word and the spaces after it go, leaving "Shoes". When no word is
  // left, as with "red", the query becomes "*" rather than empty.
  red.remove_matched_tokens = true;
  store("s", {red});
  SearchRequest q1;
  q1.q = "Red  Shoes";
  apply(q1);
  EXPECT_EQ(q1.q, "Shoes");
  SearchRequest q2;
  q2.q = "red";
  apply(q2);
  EXPECT_EQ(q2.q, "*");
  CurationItem ecole = item("e", "école", "contains");
  ecole.remove_matched_tokens = true;
  store("s", {ecole});
  SearchRequest q3;
  // Matching folds É to é, so the rule applies, but removal folds ASCII letters only. É and é then
  // differ and the query stays whole.
  q3.q = "ÉCOLE";
  EXPECT_EQ(apply(q3), "e");
  EXPECT_EQ(q3.q, "ÉCOLE");
  // "*" applies without matching particular words, so there is nothing to remove.
  CurationItem star = item("s", "*");
  star.remove_matched_tokens = true;
  store("s", {star});
  SearchRequest q4;
  q4.q = "keep me";
  apply(q4);
  EXPECT_EQ(q4.q, "keep me");

  // No rule pins: the request's own pins stay exactly as given.
  SearchRequest own;
  // The stored "*" rule still applies but has no includes. The odd space and trailing comma show
  // that the text is not rewritten, and pinned_list stays unset.
  own.pinned_hits = " c:2,";
  apply(own);
  EXPECT_EQ(own.pinned_hits, " c:2,");
  EXPECT_FALSE(own.pinned_list);
}

TEST_F(CurationRules, SetIndexHashesExactRulesOnly) {
  CurationSet set;
  set.name = "s";
  // The items are out of id order and cover each kind: two exact queries that differ in case, a
  // "contains" rule, "*", one with no condition and one with a filter only.
  set.items = {item("3", "Red Shoes"), item("1", "red shoes"), item("2", "red", "contains"),
               item("4", "*"), item("0", std::nullopt)};
  CurationItem filter_only = item("5", std::nullopt);
  filter_only.rule.filter_by = "a:=1";
  set.items.push_back(filter_only);
  const CurationSetIndex index(set);
  ASSERT_EQ(index.entries().size(), 5u);  // "0" has neither query nor filter
  std::vector<std::string> ids;
  for (const auto& e : index.entries()) ids.push_back(e.item->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // The numbers are positions in entries(), not ids: 0 is item "1" and 2 is item "3". Hash keys
  // are lower-cased, and the lookup does not fold its argument, so the caller must pass a
  // lower-cased query.
  EXPECT_EQ(
      std::vector<std::uint32_t>(index.exact("red shoes").begin(), index.exact("red shoes").end()),
      (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(index.exact("Red Shoes").empty());
  // Positions 1, 3 and 4 are items "2", "4" and "5", whose conditions cannot be looked up by query
  // text and must be tested one by one.
  EXPECT_EQ(std::vector<std::uint32_t>(index.scanned().begin(), index.scanned().end()),
            (std::vector<std::uint32_t>{1, 3, 4}));
}

}  // namespace
}  // namespace halvex::search
