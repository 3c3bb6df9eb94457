// Differential test: search_segment's found count, hit ids and price order for random
// single-word queries with filters and deleted documents agree with a scan of the documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "segment_fixture.hpp"

namespace halvex::search {
namespace {

using testing::build;
using testing::catalogue_schema;
using testing::ids;

// The scan's own model of a document. Its place in `docs` must equal its number in the segment,
// because the deleted bitmap and the id "d" + number both rely on that.
struct Doc {
  std::vector<std::string> title, body;
  std::int64_t price = 0;
  std::string category;
  std::int32_t count = 0;
};

// The draws below use indices 0 to 9, so adding a word here has no effect until those ranges grow
// too.
const std::vector<std::string> kWords = {"amber", "birch", "cedar", "dune",  "ember",
                                         "fjord", "grove", "heath", "inlet", "jetty"};

// The text goes to the search and the predicate to the scan, so the two must state the same
// condition.
struct Filter {
  std::string text;  // empty: no filter
  std::function<bool(const Doc&)> holds;
};

// The test draws an index from 0 to 5. A new filter needs that range widened, and removing one
// would let the draw run past the end.
std::vector<Filter> filters() {
  return {
      {"", [](const Doc&) { return true; }},
      {"price:<40", [](const Doc& d) { return d.price < 40; }},
      {"category:=b", [](const Doc& d) { return d.category == "b"; }},
      {"price:>=25 && category:=[a, c]",
       [](const Doc& d) { return d.price >= 25 && (d.category == "a" || d.category == "c"); }},
      {"count:>5 || category:=a", [](const Doc& d) { return d.count > 5 || d.category == "a"; }},
      {"category:!=b && count:<=3", [](const Doc& d) { return d.category != "b" && d.count <= 3; }},
  };
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(SearchSegmentProperty, SingleWordQueriesAgreeWithAScan) {
  // The seed differs on each run. The trace prints it with a failure, and putting that number here
  // replays the same corpora and queries.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const schema::Schema schema = catalogue_schema();

  for (int corpus = 0; corpus < 3; ++corpus) {
    // Distinct prices, so the price order is the only correct one.
    const int n = uniform(1, 240);
    std::vector<std::int64_t> prices(static_cast<std::size_t>(n));
    // The prices are a shuffled 0 to n-1, so `price:<40` keeps at most 40 documents before the
    // other conditions.
    for (int i = 0; i < n; ++i) prices[static_cast<std::size_t>(i)] = i;
    std::shuffle(prices.begin(), prices.end(), rng);
    std::vector<Doc> docs;
    std::vector<boost::json::value> json;
    for (int i = 0; i < n; ++i) {
      Doc d;
      // The count is drawn once, when the loop starts. Words may repeat, and a draw of 0 leaves
      // the document without a title.
      for (int k = uniform(0, 3); k > 0; --k) d.title.push_back(kWords[uniform(0, 9)]);
      for (int k = uniform(0, 4); k > 0; --k) d.body.push_back(kWords[uniform(0, 9)]);
      d.price = prices[static_cast<std::size_t>(i)];
      d.category = std::string(1, static_cast<char>('a' + uniform(0, 2)));
      d.count = uniform(0, 10);
      boost::json::object o{{"id", "d" + std::to_string(i)},
                            {"price", d.price},
                            {"category", d.category},
                            {"count", d.count}};
      // A field with no words is left out of the JSON instead of being sent as an empty string, so
      // absent fields are covered too.
      if (!d.title.empty()) o["title"] = joined(d.title);
      if (!d.body.empty()) o["body"] = joined(d.body);
      json.emplace_back(std::move(o));
      docs.push_back(std::move(d));
    }
    const index::IndexSegment seg = build(schema, json);

    for (int round = 0; round < 60; ++round) {
      Roaring deleted;
      // About one round in three deletes documents, each with a chance of one in five.
      if (uniform(0, 2) == 0) {
        for (int i = 0; i < n; ++i) {
          if (uniform(0, 4) == 0) deleted.add(static_cast<std::uint32_t>(i));
        }
      }
      // "zephyr" is in no document, so about one round in eleven expects an empty answer.
      const std::string word = uniform(0, 10) == 0 ? "zephyr" : kWords[uniform(0, 9)];
      const bool with_body = uniform(0, 1) == 1;
      const Filter filter = filters()[static_cast<std::size_t>(uniform(0, 5))];
      const bool by_price = uniform(0, 1) == 1;

      SearchRequest r = testing::request(word, with_body ? std::vector<std::string>{"title", "body"}
                                                         : std::vector<std::string>{"title"});
      // With prefixes, typos and split or joined words off, a hit must hold the exact word, which
      // is what the scan tests. The page of 250 is larger than the largest corpus, 240, so one
      // page carries the whole answer.
      r.prefix = false;
      r.num_typos = 0;
      r.split_join_tokens = "off";
      r.per_page = 250;
      if (!filter.text.empty()) r.filter_by = filter.text;
      if (by_price) r.sort_by = "price:asc";
      std::ostringstream what;
      what << "corpus " << corpus << " round " << round << " q " << word << " body " << with_body
           << " filter '" << filter.text << "' price order " << by_price << " deleted "
           << deleted.cardinality();

      std::vector<std::pair<std::int64_t, std::string>> want;
      for (int i = 0; i < n; ++i) {
        const Doc& d = docs[static_cast<std::size_t>(i)];
        const auto has = [&](const std::vector<std::string>& ws) {
          return std::find(ws.begin(), ws.end(), word) != ws.end();
        };
        if (deleted.contains(static_cast<std::uint32_t>(i))) continue;
        if (!has(d.title) && !(with_body && has(d.body))) continue;
        if (!filter.holds(d)) continue;
        want.emplace_back(d.price, "d" + std::to_string(i));
      }
      // The pairs sort by price first. Prices are distinct, so the id never decides.
      std::sort(want.begin(), want.end());

      // Without deletions a null pointer is passed, so both forms of the argument are exercised.
      auto res = testing::run(seg, schema, r, deleted.isEmpty() ? nullptr : &deleted);
      ASSERT_TRUE(res.has_value()) << what.str() << ": " << res.error().message;
      ASSERT_EQ(res->found, want.size()) << what.str();
      const std::vector<std::string> got = ids(*res);
      if (by_price) {
        std::vector<std::string> want_ids;
        for (const auto& [price, id] : want) want_ids.push_back(id);
        EXPECT_EQ(got, want_ids) << what.str();
      } else {
        // Relevance order depends on scores the scan does not compute, so here only the set of ids
        // is compared.
        std::set<std::string> want_ids;
        for (const auto& [price, id] : want) want_ids.insert(id);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want_ids) << what.str();
        // A set hides repeats, so the size check is what catches a document returned twice.
        EXPECT_EQ(got.size(), want_ids.size()) << what.str();
        // The order itself is checked only as far as scores not rising from one hit to the next.
        for (std::size_t k = 1; k < res->hits.size(); ++k) {
          EXPECT_GE(res->hits[k - 1].text_match, res->hits[k].text_match) << what.str();
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvex::search
