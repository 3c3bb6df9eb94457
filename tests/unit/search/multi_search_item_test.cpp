// The multi-search records: the three readers, the JSON form, the default merge and the union
// answer.
#include "search/multi_search_item.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "search/multi_search_union.hpp"
#include "search/request_building.hpp"

namespace halvex::search {
namespace {

// An empty string stands for success, so one comparison serves the cases that read as well as
// those that fail.
std::string error_of(const Result<MultiSearchItem>& r) { return r ? "" : r.error().message; }

TEST(MultiSearchItem, KeyTableMatchesTheJsonForm) {
  const MultiSearchItem empty;
  // An item without values still writes all its members, and the loop takes their written order as
  // the expected key index. A member added to the form but not to the key table, or put in another
  // place there, fails the comparison.
  const boost::json::object form = multi_search_item_to_json(empty);
  ASSERT_EQ(form.size(), multi_search_item_member_count);
  std::size_t i = 0;
  for (const auto& kv : form) {
    EXPECT_EQ(multi_search_item_key(kv.key()), i) << kv.key();
    // q is a plain string and writes as "", while an unset value of another member writes as null.
    if (kv.key() == "q") {
      EXPECT_EQ(kv.value(), boost::json::value(""));
    } else {
      EXPECT_TRUE(kv.value().is_null()) << kv.key();
    }
    ++i;
  }
  // Lookup is by exact case, and a name outside the table has no index.
  EXPECT_EQ(multi_search_item_key("Q"), std::nullopt);
  EXPECT_EQ(multi_search_item_key("use_cache"), std::nullopt);
  EXPECT_EQ(multi_search_item_key("limit"), std::nullopt);
}

TEST(MultiSearchItem, JsonReaderIsStrictByType) {
  struct Case {
    const char* body;
    const char* error;  // "" when it reads
  };
  // The column is that of the last character read when the error is found: in {"q":null} the
  // literal ends at column 9. A repeated known member is reported at its second key (column 12),
  // before its value is read, whereas unknown members may repeat. 18446744073709551615 is the
  // largest number that fits; one more is read as floating point and refused by type. Null is
  // accepted for prefix but not for q.
  const Case cases[] = {
      {R"({"collection":"c","use_cache":true,"conversation":1,"x":[1],"x":2})", ""},
      {R"({"per_page":18446744073709551615,"prefix":null,"filter_by":""})", ""},
      {R"({"q":null})", "q: invalid type: null, expected a string at line 1 column 9"},
      {R"({"per_page":"10"})",
       "per_page: invalid type: string \"10\", expected usize at line 1 column 16"},
      {R"({"per_page":-1})",
       "per_page: invalid value: integer `-1`, expected usize at line 1 column 14"},
      {R"({"per_page":10.5})",
       "per_page: invalid type: floating point `10.5`, expected usize at line 1 column 16"},
      {R"({"per_page":1e2})",
       "per_page: invalid type: floating point `100.0`, expected usize at line 1 column 15"},
      {R"({"per_page":18446744073709551616})",
       "per_page: invalid type: floating point `18446744073709552000.0`, expected usize at line 1 "
       "column 32"},
      {R"({"prefix":"true"})",
       "prefix: invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {R"({"q":"a","q":"b"})", "duplicate field `q` at line 1 column 12"},
      {R"("x")", "invalid type: string \"x\", expected struct MultiSearchItem at line 1 column 3"},
      {R"(["c","q"])",
       "invalid length 2, expected struct MultiSearchItem with 58 elements at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = multi_search_item_from_json(c.body);
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // An empty filter_by and a false prefix are kept as given values, not turned into absent ones,
  // and q is "" when it is not sent.
  auto ok = multi_search_item_from_json(R"({"collection":"c","filter_by":"","prefix":false})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->collection, "c");
  EXPECT_EQ(ok->filter_by, "");
  EXPECT_EQ(ok->prefix, false);
  EXPECT_EQ(ok->q, "");
}

TEST(MultiSearchItem, ArrayFormReadsByPosition) {
  boost::json::array all;
  // The array form refuses a short array, so every position is filled with null first. Position 1
  // then gets a string, because q does not take null.
  for (std::size_t i = 0; i < multi_search_item_member_count; ++i) all.emplace_back(nullptr);
  all[0] = "books";
  all[1] = "q";
  all[6] = 7;
  auto r = multi_search_item_from_json(common::write_json(boost::json::value(all)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->collection, "books");
  EXPECT_EQ(r->per_page, 7u);
}

TEST(MultiSearchItem, ValueReaderGivesTheBareMessage) {
  // This reader works on a value that is already parsed, so its messages carry neither the field
  // name nor a line and column.
  EXPECT_EQ(error_of(multi_search_item_from_value(boost::json::parse(R"({"per_page":"20"})"))),
            "invalid type: string \"20\", expected usize");
  // An empty array is taken as the array form with no elements, hence a length error and not a
  // type error.
  EXPECT_EQ(error_of(multi_search_item_from_value(boost::json::parse("[]"))),
            "invalid length 0, expected struct MultiSearchItem with 58 elements");
  EXPECT_EQ(error_of(multi_search_item_from_value(boost::json::parse(R"({"q":"a"})"))), "");
}

TEST(MultiSearchItem, QueryReader) {
  struct Case {
    const char* query;
    const char* error;
  };
  // Values are decoded before they are parsed: "%2B10" becomes "+10", whose sign is accepted,
  // while the "+" in "per_page=+" becomes a space, which is an invalid digit and not an empty
  // string. A key without "=" has an empty value, which is no boolean. Unknown keys are skipped
  // even when repeated.
  const Case cases[] = {
      {"per_page=10", ""},
      {"per_page=%2B10", ""},
      // "+" is a space in a form-encoded query: a sign must be sent as %2B.
      {"per_page=+10", "per_page: invalid digit found in string"},
      {"q=&collection=c&x-typesense-api-key=k&limit=x&limit=y", ""},
      {"per_page=-1", "per_page: invalid digit found in string"},
      {"per_page=", "per_page: cannot parse integer from empty string"},
      {"per_page=+", "per_page: invalid digit found in string"},
      {"page=18446744073709551616", "page: number too large to fit in target type"},
      {"prefix=TRUE", "prefix: provided string was not `true` or `false`"},
      {"prefix", "prefix: provided string was not `true` or `false`"},
      {"q=a&q=b", "duplicate field `q`"},
  };
  for (const auto& c : cases) {
    auto r = multi_search_item_from_query(c.query);
    // The error of this reader is the message itself, not a record with a message member, so
    // error_of does not fit.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.query;
  }
  auto r = multi_search_item_from_query("per_page=%2B10&q=a+b%21&filter_by=");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->per_page, 10u);
  EXPECT_EQ(r->q, "a b!");
  EXPECT_EQ(r->filter_by, "");
}

TEST(MultiSearchItem, RequestReader) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A message starts with the path to the failing member, such as "searches[1].page". preset takes
  // null but union does not. In the array form the third element may be left out, as [[],"p"]
  // shows, but a single element is too few, although the message speaks of 3.
  const Case cases[] = {
      {R"({"searches":[],"preset":null})", ""},
      {R"([[],"p"])", ""},
      {R"({"searches":{}})",
       "searches: invalid type: map, expected a sequence at line 1 column 13"},
      {R"({})", "missing field `searches` at line 1 column 2"},
      {R"({"searches":[],"union":null})",
       "union: invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"searches":["x"]})",
       "searches[0]: invalid type: string \"x\", expected struct MultiSearchItem at line 1 column "
       "16"},
      {R"({"searches":[{},{"page":true}]})",
       "searches[1].page: invalid type: boolean `true`, expected usize at line 1 column 28"},
      {R"([[]])",
       "invalid length 1, expected struct MultiSearchRequest with 3 elements at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = multi_search_request_from_json(c.body);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.body;
  }
  auto r = multi_search_request_from_json(R"({"searches":[{"q":"a"}],"preset":"m","union":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->searches.size(), 1u);
  EXPECT_EQ(r->preset, "m");
  EXPECT_TRUE(r->union_);
  // Malformed JSON is a syntax error, classed apart from a wrong shape.
  auto bad = multi_search_request_from_json(R"({"searches":[)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(multi_search_request_from_json("{}").error().kind, ErrorKind::InvalidData);
}

TEST(MultiSearchItem, MergeFillsOnlyWhatIsMissing) {
  const boost::json::object defaults =
      boost::json::parse(R"({"q":"d","per_page":20,"filter_by":"a:=1","prefix":true,
                             "collection":"c","sort_by":"s:asc","unknown":1})")
          .as_object();
  // Empty strings count as missing, so q and filter_by take their defaults, while 0 and false
  // count as given and stay. The default named "unknown" matches no member and is passed over.
  MultiSearchItem item;
  item.per_page = 0;
  item.filter_by = "";
  item.prefix = false;
  item.sort_by = "mine:desc";
  merge_search_defaults(item, defaults);
  EXPECT_EQ(item.q, "d");
  EXPECT_EQ(item.per_page, 0u);
  EXPECT_EQ(item.filter_by, "a:=1");
  EXPECT_EQ(item.prefix, false);
  EXPECT_EQ(item.collection, "c");
  EXPECT_EQ(item.sort_by, "mine:desc");

  // A default of the wrong JSON type leaves the item wholly unchanged.
  MultiSearchItem before;
  before.q = "";
  MultiSearchItem after = before;
  // The default for q would fit by itself. It must not be applied once per_page turns out to be a
  // string, so the whole item is compared.
  merge_search_defaults(after, boost::json::parse(R"({"q":"x","per_page":"20"})").as_object());
  EXPECT_EQ(after, before);
}

TEST(MultiSearchItem, RequestBuildingFromAnItem) {
  struct Case {
    std::optional<std::uint64_t> per_page, page, offset;
    std::uint64_t want_per_page, want_page;
  };
  // Without values the request asks for 10 hits on page 1. per_page is held to 1..250 and page to
  // 1..1000. An offset overrides the page: 25 / 10 + 1 gives page 3 although 7 was asked for, and
  // 25000 / 10 + 1 = 2501 is cut to 1000.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 10, 1},
      {0, 0, std::nullopt, 1, 1},
      {251, 1001, std::nullopt, 250, 1000},
      {10, 7, 25, 10, 3},
      {10, std::nullopt, 25000, 10, 1000},
  };
  for (const auto& c : cases) {
    MultiSearchItem item;
    // The blank piece between the commas is trimmed to an empty name and kept in the list, not
    // dropped.
    item.query_by = "title, ,body";
    item.per_page = c.per_page;
    item.page = c.page;
    item.offset = c.offset;
    const SearchRequest r = build_search_request(multi_search_item_params(item));
    EXPECT_EQ(r.per_page, c.want_per_page);
    EXPECT_EQ(r.page, c.want_page);
    EXPECT_EQ(r.query_by, (std::vector<std::string>{"title", "", "body"}));
  }
}

boost::json::value hit(const char* id, boost::json::value text_match) {
  boost::json::object o;
  o["id"] = id;
  // A null score leaves the member out altogether, which gives the union a hit without text_match.
  if (!text_match.is_null()) o["text_match"] = text_match;
  return o;
}

std::vector<std::string> ids(const boost::json::value& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits.as_array()) out.emplace_back(h.at("id").as_string());
  return out;
}

TEST(MultiSearchUnion, PoolsSortsAndPages) {
  // Scores sort from high to low, and equal scores keep the order of the searches and then of the
  // hits, hence c before g. A missing score, -3 and 1.5 rank alike below 5, so b, e and f end the
  // list in the order they came.
  boost::json::array a1{hit("a", 5), hit("b", nullptr), hit("c", 9)};
  boost::json::array a2{hit("d", 5), hit("e", -3), hit("f", 1.5), hit("g", 9)};
  // The answer that is not an object is passed over. The counts -1 and "x" add nothing, so found
  // stays 3 and out_of 10, yet the hits beside them still join the pool.
  std::vector<boost::json::value> answers = {
      boost::json::object{{"found", 3}, {"out_of", 10}, {"hits", a1}, {"request_params", "r1"}},
      boost::json::value("not an object"),
      boost::json::object{{"found", -1}, {"out_of", "x"}, {"hits", a2}, {"request_params", "r2"}},
  };
  const auto all = boost::json::value(multi_search_union_answer(answers, 1, 250, 7));
  EXPECT_EQ(ids(all.at("hits")), (std::vector<std::string>{"c", "g", "a", "d", "b", "e", "f"}));
  EXPECT_EQ(all.at("found"), boost::json::value(3));
  EXPECT_EQ(all.at("out_of"), boost::json::value(10));
  EXPECT_EQ(all.at("union_request_params"), boost::json::parse(R"(["r1","r2"])"));
  EXPECT_EQ(
      common::write_json(boost::json::value(multi_search_union_answer({}, 1, 10, 0))),
      R"({"found":0,"hits":[],"out_of":0,"page":1,"search_time_ms":0,"union_request_params":[]})");

  struct Case {
    std::uint64_t page, per_page;
    std::vector<std::string> want;
  };
  // Seven pooled hits fill pages of three as 3, 3 and 1. For page UINT64_MAX with 250 a page,
  // (page - 1) * per_page does not fit in 64 bits; the result must still be an empty page, not one
  // wrapped round to early hits.
  const Case cases[] = {
      {2, 3, {"d", "b", "e"}}, {3, 3, {"f"}},       {4, 3, {}},
      {UINT64_MAX, 250, {}},   {UINT64_MAX, 1, {}},
  };
  for (const auto& c : cases) {
    const auto u = boost::json::value(multi_search_union_answer(answers, c.page, c.per_page, 0));
    EXPECT_EQ(ids(u.at("hits")), c.want) << c.page << " " << c.per_page;
    // The page number is echoed as asked for, even when it lies past the end.
    EXPECT_EQ(u.at("page"), boost::json::value(c.page));
  }

  // A scoped key's limit_hits bounds the union as a whole: the best hits across every search,
  // on every page.
  const auto limited = boost::json::value(multi_search_union_answer(answers, 1, 250, 0, 2));
  EXPECT_EQ(ids(limited.at("hits")), (std::vector<std::string>{"c", "g"}));
  // The summed count of 3 is cut to the limit of 2.
  EXPECT_EQ(limited.at("found"), boost::json::value(2));
  // The limit applies before the page is cut: c, g and a remain, so the second page of two holds
  // only a.
  const auto later = boost::json::value(multi_search_union_answer(answers, 2, 2, 0, 3));
  EXPECT_EQ(ids(later.at("hits")), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace halvex::search
