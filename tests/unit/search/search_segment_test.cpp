// The search of one segment over small built segments: request checks, query expansion,
// scoring paths, ordering, paging, found and hit members.
#include "search/search_segment.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/log_capture.hpp"
#include "search/answer_budget.hpp"
#include "search/hit_assembly.hpp"
#include "search/term_expansion.hpp"
#include "segment_fixture.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::search {
namespace {

using testing::build;
using testing::catalogue_schema;
using testing::ids;
using testing::request;
using testing::run;
using testing::titled;

// Built on the first call and shared by the tests that need no schema of their own. It is const,
// so one test cannot change it for another.
const schema::Schema& schema() {
  static const schema::Schema s = catalogue_schema();
  return s;
}

TEST(SearchSegmentChecks, QueryByErrorsAndEmptySegment) {
  const index::IndexSegment empty = index::IndexSegment::empty();
  // On a segment without documents an unknown query_by field is no error. The same kind of name is
  // refused below once the segment holds a document.
  auto r = run(empty, schema(), request("shoe", {"nosuch"}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->found, 0u);

  const index::IndexSegment seg = build(schema(), titled({"red shoe"}));
  struct Case {
    std::vector<std::string> query_by;
    std::optional<bool> validate;
    std::string error;  // empty: succeeds
  };
  // With validation unset, one unknown name refuses the request. With it false, unknown names are
  // skipped as long as one field remains, so `title` alone still finds the shoe. `price` exists
  // but is not a string field, which has its own message.
  const std::vector<Case> cases = {
      {{"title", "nosuch"}, std::nullopt, "Field `nosuch` not found in schema."},
      {{"nosuch"}, false, "None of the `query_by` fields exist in the schema."},
      {{"title", "nosuch"}, false, ""},
      {{"price"}, std::nullopt, "Field `price` is not a searchable string field."},
  };
  for (const Case& c : cases) {
    SearchRequest req = request("shoe", c.query_by);
    req.validate_field_names = c.validate;
    auto res = run(seg, schema(), req);
    if (c.error.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message;
      EXPECT_EQ(res->found, 1u);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message, c.error);
    }
  }

  // Unlike the field names above, a bad text_match_type is refused even with no documents. The
  // value is compared by case, so `MAX_SCORE` is not `max_score`.
  SearchRequest bad = request("shoe");
  bad.text_match_type = "MAX_SCORE";
  auto res = run(empty, schema(), bad);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message,
            "Invalid text_match_type: `MAX_SCORE`. Expected `max_score`, `max_weight`, or "
            "`sum_score`.");
}

TEST(SearchSegmentChecks, EmptySegmentRefusesWhatAFullOneRefuses) {
  const index::IndexSegment empty = index::IndexSegment::empty();
  const index::IndexSegment seg = build(schema(), titled({"red shoe"}));
  // A refusal of each request text parsed before the documents are looked at.
  const std::vector<void (*)(SearchRequest&)> cases = {
      [](SearchRequest& r) { r.filter_by = "(category:=a"; },
      [](SearchRequest& r) { r.filter_by = "category:=a)"; },
      [](SearchRequest& r) { r.filter_by = "|| category:=a"; },
      [](SearchRequest& r) { r.filter_by = "nosuchfield:=1"; },
      [](SearchRequest& r) { r.added_filters = {"category:=a)"}; },
      [](SearchRequest& r) { r.sort_by = "nosuch:asc"; },
      [](SearchRequest& r) { r.facet_by = "title"; },
  };
  // Each setter gets a fresh request, so one refusal cannot hide another.
  for (auto set : cases) {
    SearchRequest req = request("*");
    set(req);
    auto full = run(seg, schema(), req);
    ASSERT_FALSE(full.has_value());
    auto none = run(empty, schema(), req);
    ASSERT_FALSE(none.has_value()) << full.error().message;
    // The expected text is taken from the full segment, so rewording a message does not break this
    // test, while a difference between the two paths does.
    EXPECT_EQ(none.error().message, full.error().message);
  }
}

TEST(SearchSegmentChecks, WeightsFromSuffixAndList) {
  schema::Schema s = catalogue_schema();
  const index::IndexSegment seg = build(s, titled({"shoe"}));
  SearchRequest r = request("shoe", {"title:2", "body"});
  // The suffix wins over the list: `title:2` keeps 2 although the list's first entry is 3. Once
  // the suffix is gone, the same list gives title its 3. The unreadable `x` does not refuse the
  // request.
  r.query_by_weights = "3, x, 4";
  auto fields = resolve_query_fields(r, s, seg);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 1u);  // body has no inverted index in this segment? title only
  EXPECT_FLOAT_EQ((*fields)[0].weight, 2.0f);
  r.query_by = {"title"};
  fields = resolve_query_fields(r, s, seg);
  EXPECT_FLOAT_EQ((*fields)[0].weight, 3.0f);
}

TEST(SearchSegmentText, PrefixTyposAndShortWords) {
  const index::IndexSegment seg =
      build(schema(), titled({"microscope lens", "microwave oven", "running shoes"}));
  struct Case {
    std::string q;
    bool prefix;
    std::vector<std::string> hits;
  };
  // "shoos" reaches "shoes" by typo tolerance. "sho" has only three letters and, with prefixes
  // off, finds nothing, although it is a single letter away from "shoe".
  const std::vector<Case> cases = {
      {"micro", true, {"1", "0"}},  // equal-ish scores; order checked as a set below
      {"micro", false, {}},
      {"shoos", false, {"2"}},
      {"sho", false, {}},
  };
  for (const Case& c : cases) {
    SearchRequest r = request(c.q);
    r.prefix = c.prefix;
    auto res = run(seg, schema(), r);
    ASSERT_TRUE(res.has_value()) << res.error().message;
    std::vector<std::string> got = ids(*res);
    std::vector<std::string> want = c.hits;
    // Both sides are sorted, so the order of the expected ids in the table carries no meaning.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.q << " prefix " << c.prefix;
  }
}

TEST(SearchSegmentText, SynonymRootIsOneWay) {
  const index::IndexSegment seg = build(schema(), titled({"fast car", "old auto"}));
  synonyms::SynonymRegistry reg;
  synonyms::SynonymSet set;
  set.name = "vehicles";
  synonyms::SynonymItem item;
  item.id = "1";
  // With a root, only a query for the root is widened. "car" also finds "old auto", while "auto"
  // further down finds just its own document.
  item.root = "car";
  item.synonyms = {"auto"};
  set.items.push_back(item);
  reg.put_set(set);

  SearchRequest r = request("car");
  r.synonym_sets = "vehicles";
  r.prefix = false;
  auto res = run(seg, schema(), r, nullptr, &reg);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->found, 2u);
  r.q = "auto";
  res = run(seg, schema(), r, nullptr, &reg);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(ids(*res), std::vector<std::string>{"1"});
}

TEST(SearchSegmentText, JoinAndDropTokens) {
  const index::IndexSegment seg =
      build(schema(), titled({"football match", "alpha beta", "alpha", "beta gamma"}));
  // Neither "foot" nor "ball" is a word of any title. The hit comes from joining the two
  // neighbours into "football".
  auto res = run(seg, schema(), request("foot ball"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(ids(*res), std::vector<std::string>{"0"});

  // No title holds the third word, so the full intersection is empty and words are dropped from
  // the end. "alpha beta" then matches document 1 and dropping stops there, which keeps out
  // document 2, holding only "alpha".
  SearchRequest r = request("alpha beta zzzzqx");
  r.prefix = false;
  res = run(seg, schema(), r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(ids(*res), std::vector<std::string>{"1"});  // first two words kept
}

TEST(QueryAnalysis, AWordGivenAgainIsOneTermAtItsFirstPlace) {
  // What analysis must yield for one term: its index form, the first typed form in lower case,
  // further typed forms that share the index form, and the form to complete as a prefix. The last
  // is set only on the term that the final typed word belongs to.
  struct Want {
    std::string term;
    std::string surface;
    std::vector<std::string> more;
    std::optional<std::string> prefix;
  };
  struct Case {
    std::string q;
    std::vector<Want> terms;
  };
  const std::vector<Case> cases = {
      {"shoe red", {{"shoe", "shoe", {}, {}}, {"red", "red", {}, "red"}}},
      {"apple Apple APPLE", {{"appl", "apple", {}, "apple"}}},
      {"shoe red red", {{"shoe", "shoe", {}, {}}, {"red", "red", {}, "red"}}},
      // The last word keeps its completions where its term stands.
      {"red shoe red", {{"red", "red", {}, "red"}, {"shoe", "shoe", {}, {}}}},
      // Forms with one index term are one word; the last one typed is completed.
      {"apples shoe apple", {{"appl", "apples", {"apple"}, "apple"}, {"shoe", "shoe", {}, {}}}},
      // Quotes and a leading '-' separate like spaces.
      {"\"red red\" -red", {{"red", "red", {}, "red"}}},
  };
  for (const Case& c : cases) {
    // Analysis needs no segment: the schema and the searched field are enough to reduce "apples"
    // to "appl".
    const std::vector<QueryTerm> got =
        analyse_query(c.q, schema(), std::vector<std::string>{"title"}, {});
    // The sizes must agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(got.size(), c.terms.size()) << c.q;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].term, c.terms[i].term) << c.q << " " << i;
      EXPECT_EQ(got[i].surface, c.terms[i].surface) << c.q << " " << i;
      EXPECT_EQ(got[i].more_surfaces, c.terms[i].more) << c.q << " " << i;
      EXPECT_EQ(got[i].prefix_surface, c.terms[i].prefix) << c.q << " " << i;
    }
  }
}

TEST(SearchSegmentText, ARepeatedWordCountsOnce) {
  std::vector<boost::json::value> docs;
  // "applesauce" and "reddish" share only their beginnings with the query words, so they tell a
  // completed last word from an exact one.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"apple pie", "apple"},      {"apple apple tart", "red"}, {"red apple", "shoe"},
      {"applesauce", "pie"},       {"red shoe", "apples"},      {"shoe", "reddish"},
      {"shoe lace", "red apple"},  {"blue shoe", "shoe"},       {"reddish shoe", "apple"},
      {"red red red", "red shoe"},
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    docs.push_back(boost::json::object{
        {"id", "d" + std::to_string(i)}, {"title", texts[i].first}, {"body", texts[i].second}});
  }
  const index::IndexSegment seg = build(schema(), docs);
  // The words without their repeats, at their first places.
  struct Case {
    std::string repeated;
    std::string once;
    std::string drop_mode;
    std::optional<bool> prefix;
  };
  // The two queries of a row must give the same answer. "red shoe red" needs prefixes off: with
  // them on it would complete "red", while "red shoe" would complete "shoe", and the two would
  // rightly differ.
  const std::vector<Case> cases = {
      {"apple apple", "apple", "", {}},
      {"Apple APPLE apple", "apple", "", {}},
      {"apple apple", "apple", "", false},
      {"shoe red red", "shoe red", "both_sides", {}},
      {"shoe red red", "shoe red", "left_to_right", {}},
      {"shoe red shoe red", "shoe red", "", {}},
      {"red shoe red", "red shoe", "both_sides", false},
      {"appel appel", "appel", "", {}},  // a typo
      {"app app", "app", "", {}},        // a prefix
      {"apple apples", "apple", "", false},
      {"\"red shoe\" red", "red shoe", "", false},
      {"-red red", "red", "", {}},
  };
  for (const std::string type : {"max_score", "max_weight", "sum_score"}) {
    for (const Case& c : cases) {
      // Runs one query with the row's settings. An empty drop_mode leaves the request's default in
      // place, and a page of 20 holds the ten documents, so no difference can hide on a later
      // page.
      const auto ask = [&](const std::string& q) {
        SearchRequest r = request(q, {"title", "body:2"});
        r.text_match_type = type;
        if (!c.drop_mode.empty()) r.drop_tokens_mode = c.drop_mode;
        r.prefix = c.prefix;
        r.per_page = 20;
        auto res = run(seg, schema(), r);
        EXPECT_TRUE(res.has_value()) << res.error().message;
        // ASSERT macros cannot be used in a lambda that returns a value, so a failure is recorded
        // by EXPECT and an empty response goes back.
        return res.has_value() ? std::move(*res) : SearchResponse{};
      };
      const SearchResponse a = ask(c.repeated);
      const SearchResponse b = ask(c.once);
      const std::string what = c.repeated + " / " + c.once + " " + type;
      ASSERT_EQ(ids(a), ids(b)) << what;
      // Two empty answers would also agree, so the row must find something.
      EXPECT_GT(a.found, 0u) << what;
      EXPECT_EQ(a.found, b.found) << what;
      // Equal order is not enough: a word counted twice could raise the scores evenly and leave
      // the ranking as it was.
      for (std::size_t i = 0; i < a.hits.size(); ++i) {
        EXPECT_EQ(a.hits[i].text_match, b.hits[i].text_match) << what << " hit " << i;
        EXPECT_EQ(a.hits[i].text_match_info, b.hits[i].text_match_info) << what << " hit " << i;
      }
    }
  }
  // The last word repeating an earlier one is completed where that one stands.
  SearchRequest r = request("red shoe red", {"title"});
  auto res = run(seg, schema(), r);
  ASSERT_TRUE(res.has_value());
  std::vector<std::string> got = ids(*res);
  // "reddish" is reached only by completing "red", so its presence shows that the first term took
  // over the prefix of the last word.
  EXPECT_NE(std::ranges::find(got, "d8"), got.end());  // reddish shoe
}

TEST(DropTokens, WindowOrderByMode) {
  // Makes a bitmap from a plain list of document numbers; an empty list gives the empty set.
  auto bm = [](std::initializer_list<std::uint32_t> v) {
    Roaring r;
    for (std::uint32_t x : v) r.add(x);
    return r;
  };
  // Three sets with an empty intersection; each window names itself by a unique document.
  const std::vector<Roaring> sets = {bm({1, 2, 10}), bm({1, 3, 20}), bm({3, 30})};
  struct Case {
    std::string mode;
    Roaring want;
  };
  // The part after the colon limits how many terms may be dropped. With 0 only the full set is
  // allowed, so its empty intersection is the answer. One document is enough to accept a window
  // under the default threshold, and an unknown mode gives the same result as right_to_left here.
  const std::vector<Case> cases = {
      {"right_to_left", bm({1})},                                 // sets 0,1
      {"left_to_right", bm({3})},                                 // sets 1,2
      {"both_sides", bm({1})},                                    // sets 0,1 first
      {"left_to_right:1", bm({3})}, {"right_to_left:0", bm({})},  // nothing left out
      {"unknown", bm({1})},
  };
  for (const Case& c : cases) {
    ExpansionSettings s;
    s.drop_tokens_mode = c.mode;
    EXPECT_EQ(drop_tokens(sets, s), c.want) << c.mode;
  }
  // A threshold no window reaches: the largest window wins over the empty full set.
  ExpansionSettings s;
  // The pairs give one document each, and the single sets give 3, 3 and 2. None reaches 10, so the
  // largest wins, and of the two with 3 documents the first set is returned.
  s.drop_tokens_threshold = 10;
  s.drop_tokens_mode = "both_sides";
  EXPECT_EQ(drop_tokens(sets, s), bm({1, 2, 10}));
}

// The choice can be made in two ways: directly on the bitmaps, or by listing the windows, counting
// each and choosing from the counts alone. Both must end at the same documents, so a change to the
// order or the tie rule of one has to be made in the other.
TEST(DropTokens, WindowChosenFromCountsAsDropTokensChooses) {
  auto bm = [](std::initializer_list<std::uint32_t> v) {
    Roaring r;
    for (std::uint32_t x : v) r.add(x);
    return r;
  };
  // The second group has a common document, 2, so its full window is not empty. The third has two
  // terms with nothing in common.
  const std::vector<std::vector<Roaring>> term_sets = {
      {bm({1, 2, 10}), bm({1, 3, 20}), bm({3, 30})},
      {bm({1, 2, 3}), bm({1, 2}), bm({2, 4, 5, 6})},
      {bm({1}), bm({2})},
  };
  for (const auto& sets : term_sets) {
    for (const std::string mode :
         {"right_to_left", "left_to_right", "both_sides", "both_sides:1", "left_to_right:0"}) {
      // Threshold 0 accepts even an empty window, and 5 is more than any window here holds, since
      // the largest single set has four documents. Both ends of the rule are therefore covered.
      for (std::uint64_t threshold = 0; threshold <= 5; ++threshold) {
        ExpansionSettings s;
        s.drop_tokens_mode = mode;
        s.drop_tokens_threshold = threshold;
        const std::vector<TermWindow> windows = drop_token_windows(sets.size(), s);
        std::vector<std::uint64_t> counts;
        for (const TermWindow& w : windows) {
          // Counts are pushed in window order, because the index chosen from them is used on
          // `windows` afterwards.
          counts.push_back(window_documents(sets, w).cardinality());
        }
        const std::size_t chosen = choose_drop_window(counts, s);
        // Must hold before the next line indexes with it.
        ASSERT_LT(chosen, windows.size());
        EXPECT_EQ(window_documents(sets, windows[chosen]), drop_tokens(sets, s))
            << mode << " threshold " << threshold << " sets " << sets.size();
      }
    }
  }
}

// Both titles are the same, so the body of "a" is the only thing that can separate the two
// documents.
TEST(SearchSegmentScoring, SumScorePrefersBothFields) {
  std::vector<boost::json::value> docs = {
      boost::json::object{{"id", "a"}, {"title", "lamp"}, {"body", "lamp"}},
      boost::json::object{{"id", "b"}, {"title", "lamp"}, {"body", "chair"}},
  };
  const index::IndexSegment seg = build(schema(), docs);
  SearchRequest r = request("lamp", {"title", "body"});
  r.text_match_type = "sum_score";
  auto res = run(seg, schema(), r);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(ids(*res), (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(res->hits[0].text_match, res->hits[1].text_match);
  ASSERT_TRUE(res->hits[0].text_match_info);
  EXPECT_EQ(res->hits[0].text_match_info->fields_matched, 2u);
  // The query has one word, yet the count is 2: a word is counted once for each field it matches
  // in.
  EXPECT_EQ(res->hits[0].text_match_info->tokens_matched, 2u);
  EXPECT_EQ(res->hits[1].text_match_info->fields_matched, 1u);
  // max_score: the best single field (body, the rarer term there: idf ln 2).
  const std::uint64_t sum = res->hits[0].text_match;
  r.text_match_type = "max_score";
  res = run(seg, schema(), r);
  EXPECT_EQ(ids(*res), (std::vector<std::string>{"a", "b"}));
  // The sum also includes the title's share, so it must be above the best field alone.
  EXPECT_LT(res->hits[0].text_match, sum);
  // "lamp" is in one of two bodies, and the BM25 idf ln(1 + (2 - 1 + 0.5) / (1 + 0.5)) is ln 2. In
  // the titles it is in both, giving ln(1 + 0.5 / 2.5), about 0.18, so body is the best field.
  EXPECT_EQ(res->hits[0].text_match, text_match_of(static_cast<float>(std::log(2.0))));
}

TEST(SearchSegmentScoring, FieldNamedTwiceCountsOnce) {
  std::vector<boost::json::value> docs = {
      boost::json::object{{"id", "a"}, {"title", "lamp"}, {"body", "lamp"}},
      boost::json::object{{"id", "b"}, {"title", "lamp"}, {"body", "chair"}},
      boost::json::object{{"id", "c"}, {"title", "desk"}, {"body", "desklamp"}},
  };
  const index::IndexSegment seg = build(schema(), docs);
  // The first entry of a field, with its weight, is the one searched.
  SearchRequest weighted = request("lamp", {"title:2", "body", "title:5", "title"});
  // Four entries shrink to two fields. The later `title:5` neither replaces the weight 2 nor adds
  // to it.
  auto fields = resolve_query_fields(weighted, schema(), seg);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_FLOAT_EQ((*fields)[0].weight, 2.0f);
  EXPECT_EQ((*fields)[1].position, 1u);

  SearchRequest once = request("lamp", {"title", "body"});
  once.text_match_type = "sum_score";
  // sum_score adds up the fields, so a field searched twice would show as a higher score here,
  // whereas taking the best field could hide it.
  SearchRequest twice = request("lamp", {"title", "title", "body", "body", "title"});
  twice.text_match_type = "sum_score";
  auto a = run(seg, schema(), once);
  auto b = run(seg, schema(), twice);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(ids(*a), ids(*b));
  for (std::size_t i = 0; i < a->hits.size(); ++i) {
    EXPECT_EQ(a->hits[i].text_match, b->hits[i].text_match) << i;
  }
  // The infix list is read by query_by's entries: the third names body.
  SearchRequest infix = request("lamp", {"title", "title", "body"});
  // "desklamp" in the body of "c" matches only by infix. If the list were read against the fields
  // left after removing repeats, body would be second, take "off", and "c" would be lost.
  infix.infix = "off,off,always";
  auto c = run(seg, schema(), infix);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  std::vector<std::string> got = ids(*c);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SearchSegmentChecks, QueryDeadlineStopsTheSearch) {
  const index::IndexSegment seg = build(schema(), titled({"red shoe", "blue shoe"}));
  const auto now = std::chrono::steady_clock::now();
  // A text query and a match-all query are both tried, since a deadline has to stop either kind.
  for (const std::string q : {"shoe", "*"}) {
    SearchRequest r = request(q);
    r.facet_by = "category";
    // The deadline has already passed when the search starts, so the outcome does not depend on
    // the machine's speed. The later one, an hour ahead, is just as far from chance.
    r.query_deadline = now - std::chrono::milliseconds(1);
    auto late = run(seg, schema(), r);
    ASSERT_FALSE(late.has_value()) << q;
    // Passing this deadline is an error with no answer, unlike search_cutoff_ms, which returns
    // what was found so far.
    EXPECT_EQ(late.error().kind, ErrorKind::RequestTimeout);
    r.query_deadline = now + std::chrono::hours(1);
    auto in_time = run(seg, schema(), r);
    ASSERT_TRUE(in_time.has_value()) << in_time.error().message;
    EXPECT_EQ(in_time->found, 2u);
  }
}

// A page's text_match_info (frequencies read once for the whole page) is the one a page
// of that hit alone reports, on postings large enough to be bitmaps.
TEST(SearchSegmentScoring, PageTextMatchInfoAgreesWithSingleHitPages) {
  const std::vector<std::string> words = {"lamp", "chair", "desk", "shelf", "rug"};
  std::vector<boost::json::value> docs;
  for (int i = 0; i < 400; ++i) {
    // The two indices run through the 25 pairs of words, including a word paired with itself, so
    // term frequencies in the title vary between 1 and 2.
    std::string title = words[i % 5] + " " + words[(i / 5) % 5];
    std::string body = words[(i / 3) % 5] + " " + words[(i * 7) % 5] + " " + words[i % 2];
    // Every eleventh document gets two more "lamp", so frequencies in the body differ as well and
    // a mixed-up reading would show.
    if (i % 11 == 0) body += " lamp lamp";
    docs.push_back(
        boost::json::object{{"id", "d" + std::to_string(i)}, {"title", title}, {"body", body}});
  }
  const index::IndexSegment seg = build(schema(), docs);
  // The last word "ch" is unfinished and matches "chair" as a prefix, so the info must also agree
  // for completed words.
  SearchRequest r = request("lamp ch", {"title", "body"});
  r.per_page = 10;
  auto page = run(seg, schema(), r);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->hits.size(), 10u);
  for (std::size_t i = 0; i < page->hits.size(); ++i) {
    SearchRequest one = r;
    one.per_page = 1;
    // Pages count from 1, so with one hit on a page, hit i of the large page is alone on page i +
    // 1.
    one.page = i + 1;
    auto alone = run(seg, schema(), one);
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ(alone->hits.size(), 1u);
    // If the two pages disagreed on the document, comparing their match info would mean nothing.
    EXPECT_EQ(alone->hits[0].doc, page->hits[i].doc);
    ASSERT_TRUE(page->hits[i].text_match_info);
    EXPECT_EQ(alone->hits[0].text_match_info, page->hits[i].text_match_info) << "hit " << i;
    EXPECT_GT(page->hits[i].text_match_info->tokens_matched, 0u);
  }
}

TEST(SearchSegmentScoring, CandidateCapAndDeadline) {
  std::vector<std::string> titles;
  // "common" is in all 60000 titles and "widget" in the first 50000, which puts one query above
  // the scoring cap and the other exactly on it.
  for (int i = 0; i < 60000; ++i) titles.push_back(i < 50000 ? "widget common" : "gizmo common");
  const index::IndexSegment seg = build(schema(), titled(titles));
  auto res = run(seg, schema(), request("common"));
  ASSERT_TRUE(res.has_value());
  // The cap limits scoring, not counting: found still covers the documents that were not scored,
  // and search_cutoff reports that some were left out.
  EXPECT_EQ(res->found, 60000u);
  EXPECT_TRUE(res->search_cutoff);
  // Only the 50000 smallest numbers were scored; ties rank the larger number first.
  EXPECT_EQ(ids(*res).front(), "49999");

  res = run(seg, schema(), request("widget"));
  EXPECT_EQ(res->found, 50000u);
  // Exactly 50000 candidates are still within the cap, so nothing is cut off.
  EXPECT_FALSE(res->search_cutoff);

  SearchRequest r = request("common");
  // Exhaustive search lifts the cap. The last document is then scored too and wins the tie, so
  // 59999 replaces 49999 at the front.
  r.exhaustive_search = true;
  res = run(seg, schema(), r);
  EXPECT_FALSE(res->search_cutoff);
  EXPECT_EQ(ids(*res).front(), "59999");

  r = request("widget");
  // With no time at all, the search still succeeds and fills a page of ten, and marks the answer
  // as cut off.
  r.search_cutoff_ms = 0;
  res = run(seg, schema(), r);
  EXPECT_TRUE(res->search_cutoff);
  EXPECT_EQ(res->hits.size(), 10u);
}

// Builds n documents that share the title "item", so text scores tie and the number decides.
// Document i costs 100 + i unless `prices` holds a pair (document, price) for it. Overrides below
// 50 are therefore the only ones that `price:<50` can match.
std::vector<boost::json::value> priced(int n, std::initializer_list<std::pair<int, int>> prices) {
  std::vector<boost::json::value> docs;
  for (int i = 0; i < n; ++i) {
    std::int64_t p = 100 + i;
    for (auto [d, v] : prices) {
      if (d == i) p = v;
    }
    docs.push_back(boost::json::object{{"id", std::to_string(i)},
                                       {"title", "item"},
                                       {"price", p},
                                       {"category", i % 2 ? "odd" : "even"}});
  }
  return docs;
}

TEST(SearchSegmentOrder, DefaultSortedAndPaged) {
  const index::IndexSegment seg = build(schema(), priced(10, {{4, 1}, {8, 1}}));
  // Only 3, 7 and 9 are live.
  const Roaring deleted = Roaring::bitmapOf(7, 0, 1, 2, 4, 5, 6, 8);
  // Without a query text or a sort, the highest document number comes first. Three documents are
  // live, so the page of two shows 9 and 7, while found and out_of both give 3 and leave out the
  // deleted ones.
  SearchRequest r = request("*");
  r.per_page = 2;
  auto res = run(seg, schema(), r, &deleted);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(ids(*res), (std::vector<std::string>{"9", "7"}));
  EXPECT_EQ(res->found, 3u);
  EXPECT_EQ(res->out_of, 3u);
  // No text was matched, so the score is 0 and there is no match info.
  EXPECT_EQ(res->hits[0].text_match, 0u);
  EXPECT_FALSE(res->hits[0].text_match_info);

  r = request("*");
  // Documents 4 and 8 both cost 1. Ascending order puts the lower number first, then comes
  // document 0 at 100. In the descending search below the same tie is turned round, giving 8
  // before 4.
  r.sort_by = "price:asc";
  r.per_page = 3;
  res = run(seg, schema(), r);
  EXPECT_EQ(ids(*res), (std::vector<std::string>{"4", "8", "0"}));
  r.sort_by = "price:desc";
  r.filter_by = "price:<50";
  res = run(seg, schema(), r);
  EXPECT_EQ(ids(*res), (std::vector<std::string>{"8", "4"}));

  // Deleted documents never come back, also from a text query or a filter.
  const Roaring gone = Roaring::bitmapOf(1, 4);
  r = request("item");
  r.filter_by = "price:<50";
  // The first argument of bitmapOf is a count, so `gone` holds only document 4. Of the two cheap
  // documents, 8 is left.
  res = run(seg, schema(), r, &gone);
  EXPECT_EQ(ids(*res), (std::vector<std::string>{"8"}));

  // per_page 0: no hits, found still counted; page past the end: no hits.
  r = request("*");
  r.per_page = 0;
  res = run(seg, schema(), r);
  EXPECT_TRUE(res->hits.empty());
  EXPECT_EQ(res->found, 10u);
  r = request("item");
  // Three full pages skip nine of the ten tied hits, so page 4 has only the last one, document 0.
  // Page 5 would start at twelve, past the end.
  r.page = 4;
  r.per_page = 3;
  res = run(seg, schema(), r);
  EXPECT_EQ(ids(*res), std::vector<std::string>{"0"});
  r.page = 5;
  res = run(seg, schema(), r);
  EXPECT_TRUE(res->hits.empty());
  // The offset (page - 1) * per_page does not fit in 64 bits. Wrapped round it would be 2, a valid
  // place among the ten hits, so plain multiplication would return hits where none belong.
  r.page = std::numeric_limits<std::uint64_t>::max();
  r.per_page = std::numeric_limits<std::uint64_t>::max();
  res = run(seg, schema(), r);
  EXPECT_TRUE(res->hits.empty());
}

TEST(SearchSegmentOrder, LimitHitsHiddenHitsAndFacets) {
  const index::IndexSegment seg = build(schema(), priced(500, {}));
  SearchRequest r = request("*");
  // The limit also caps found: 500 documents match, but 100 are reported. Both categories still
  // appear among the facet counts.
  r.limit_hits = 100;
  r.facet_by = "category";
  auto res = run(seg, schema(), r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->found, 100u);
  EXPECT_EQ(ids(*res).front(), "499");
  ASSERT_EQ(res->facet_counts.size(), 1u);
  EXPECT_EQ(res->facet_counts[0].counts.size(), 2u);

  r = request("*");
  // The list allows spaces, an empty entry and an id that does not exist. Only the two real ids
  // count, so 500 - 2 leaves 498 and document 497 leads.
  r.hidden_hits = "499, nosuch,,498";
  res = run(seg, schema(), r);
  EXPECT_EQ(res->found, 498u);
  EXPECT_EQ(ids(*res).front(), "497");
}

TEST(SearchSegmentHits, GeoDistanceMeters) {
  std::vector<boost::json::value> docs = {
      boost::json::object{{"id", "near"}, {"title", "cafe"}, {"location", {0.0, 1.0}}},
      boost::json::object{{"id", "far"}, {"title", "cafe"}, {"location", {0.0, 2.0}}},
      boost::json::object{{"id", "none"}, {"title", "cafe"}},
  };
  const index::IndexSegment seg = build(schema(), docs);
  SearchRequest r = request("*");
  r.sort_by = "location(0, 0):asc";
  auto res = run(seg, schema(), r);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  // A document without a point lies at (0, 0), here the origin itself.
  ASSERT_EQ(ids(*res), (std::vector<std::string>{"none", "near", "far"}));
  // Checked before it is dereferenced in the lines below.
  ASSERT_TRUE(res->hits[1].geo_distance_meters);
  // On a sphere of radius 6371 km one degree is about 111194.93 metres. The value is a whole
  // number with the fraction dropped, not rounded up to 111195.
  EXPECT_EQ(res->hits[1].geo_distance_meters->at("location").as_uint64(), 111194u);
  EXPECT_EQ(res->hits[0].geo_distance_meters->at("location").as_uint64(), 0u);

  // Descending order is an exact reversal: the document without a point gets no fixed place at the
  // end, it is simply at distance 0.
  r.sort_by = "location(0, 0):desc";
  res = run(seg, schema(), r);
  ASSERT_EQ(ids(*res), (std::vector<std::string>{"far", "near", "none"}));
  EXPECT_EQ(res->hits[2].geo_distance_meters->at("location").as_uint64(), 0u);
}

TEST(SearchSegmentText, StopwordsOnlyQuery) {
  const index::IndexSegment seg = build(schema(), titled({"the shoe", "a hat"}));
  // Stands in for the stopword store: it knows the set "en" and answers nullopt for any other id.
  const StopwordLookup lookup = [](std::string_view id) -> std::optional<std::vector<std::string>> {
    if (id == "en") return std::vector<std::string>{"the", "a"};
    return std::nullopt;
  };
  SearchRequest r = request("the");
  r.stopwords = "en";
  // search_segment is called directly here to hand over the lookup. The other pointers stay null,
  // as nothing in this test needs them.
  auto res = search_segment(seg, schema(), r, nullptr, &lookup, nullptr, nullptr, nullptr);
  ASSERT_TRUE(res.has_value());
  // With its only word removed the query has no text left, and it then matches every document
  // instead of none.
  EXPECT_EQ(res->found, 2u);
  r.stopwords = "missing";
  // An unknown stopword set does not refuse the request.
  res = search_segment(seg, schema(), r, nullptr, &lookup, nullptr, nullptr, nullptr);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->found, 1u);  // "the" is an ordinary word then
}

TEST(SearchSegmentTiming, EventFieldsInOrder) {
  const index::IndexSegment seg = build(schema(), priced(20, {{3, 1}}));
  // The capture must exist before the searches run, and at debug level, to receive the timing
  // events.
  log::LogCapture capture("debug");
  SearchRequest r = request("item");
  r.filter_by = "price:<50";
  // The text search comes first and the match-all search second, so events[0] and events[1] below
  // depend on this order.
  ASSERT_TRUE(run(seg, schema(), r).has_value());
  r = request("*");
  ASSERT_TRUE(run(seg, schema(), r).has_value());
  const auto events = capture.find("search timing");
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> names;
  // The names are collected in the order they were logged, so moving a field fails the test as
  // well as renaming one.
  for (const auto& [name, value] : events[0].fields) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"filter_ms", "text_ms", "vector_ms", "facet_ms", "sort_ms",
                                      "total_ms", "query_type", "candidates_after_filter",
                                      "text_matches", "scored_count", "found", "returned"}));
  EXPECT_EQ(events[0].target, "halvex::search");
  EXPECT_EQ(events[0].field("query_type"), "text");
  // Document 3 costs 1 and the other nineteen cost 100 or more, so the filter leaves one candidate
  // for the text search.
  EXPECT_EQ(events[0].field("candidates_after_filter"), "1");
  EXPECT_EQ(events[0].field("returned"), "1");
  EXPECT_EQ(events[1].field("query_type"), "filter_only");
  // Nothing is scored without a query text, so scored_count reads as empty instead of "0".
  // text_matches still reports the 20 documents that passed.
  EXPECT_EQ(events[1].field("scored_count"), "");
  EXPECT_EQ(events[1].field("text_matches"), "20");
  // Two decimals.
  const std::string total = events[1].field("total_ms");
  // The shortest valid value has four characters, as in "0.00". The check also keeps the index
  // size - 3 from wrapping below zero on a short string.
  ASSERT_GE(total.size(), 4u);
  EXPECT_EQ(total[total.size() - 3], '.');
}

}  // namespace
}  // namespace halvex::search

namespace halvex::search {
namespace {

// The hits' highlights count against the answer's budget as they are built, across the groups
// of a grouped search: past what it has left no more hits are built and the budget is spent
// (the search's road then answers 400), and within it nothing is taken (the answer's writer
// takes it).
TEST(SearchSegmentBudget, HighlightsStopAtTheAnswerBudget) {
  // Forty documents with a 500-letter word in the title, spread over eight categories of five. The
  // long word gives each highlight a known size to measure the budget against.
  std::vector<boost::json::value> docs;
  for (int i = 0; i < 40; ++i) {
    docs.push_back(boost::json::object{{"id", std::to_string(i)},
                                       {"title", "shoe " + std::string(500, 'a' + i % 20)},
                                       {"category", "c" + std::to_string(i % 8)}});
  }
  const index::IndexSegment seg = build(schema(), docs);
  for (const bool grouped : {false, true}) {
    SearchRequest r = request("shoe");
    // Highlights the whole title instead of a snippet, so the long word is part of the highlight.
    r.highlight_full_fields = "title";
    r.per_page = 40;
    if (grouped) {
      r.group_by = "category";
      // Each category has five documents, so a limit of five keeps all forty, and the grouped run
      // can expect the same count as the plain one.
      r.group_limit = 5;
    }
    // Counts plain and grouped hits together, so the same expectations serve both rounds.
    const auto hits = [](const SearchResponse& response) {
      std::size_t n = response.hits.size();
      for (const auto& g : response.grouped_hits) n += g.hits.size();
      return n;
    };
    // Forty highlights need a little over 20000 bytes, far below this mebibyte, so nothing is held
    // back.
    AnswerBudget roomy(1 << 20);
    r.answer_budget = &roomy;
    auto all = run(seg, schema(), r);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(hits(*all), 40u);
    // Building hits only measures against the budget. Charging it here as well would count the
    // same bytes twice once the answer is written.
    EXPECT_EQ(roomy.used(), 0u);

    AnswerBudget tight(5000);  // about nine highlights of 500 bytes
    r.answer_budget = &tight;
    // Running out is not an error at this level: the search succeeds with fewer hits, and the
    // caller has to look at the budget to learn that it stopped early.
    auto stopped = run(seg, schema(), r);
    ASSERT_TRUE(stopped) << stopped.error().message;
    // The bound is looser than the expected nine or so, leaving room for small changes in
    // highlight size, yet it is well below forty.
    EXPECT_LT(hits(*stopped), 15u) << grouped;
    // Use above the limit is the sign that the budget is spent, and it must be set for grouped
    // hits too.
    EXPECT_GT(tight.used(), tight.limit()) << grouped;
  }
}

}  // namespace
}  // namespace halvex::search
