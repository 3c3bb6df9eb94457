// Building the search request: paging, comma lists, length limits, scoped-key restrictions and
// the request_params echo.
#include "search/request_building.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/json_write.hpp"
#include "filter/parser.hpp"
#include "search/request_filter.hpp"
#include "unit/search/test_schema.hpp"

namespace halvex::search {
namespace {

// Takes the path from query string to parameters to request. If the query does not parse, the
// failure is recorded and the request is built from empty parameters, so the test can go on.
SearchRequest built(std::string_view query) {
  auto params = search_params_from_query(query);
  EXPECT_TRUE(params) << query;
  return build_search_request(params ? *params : SearchParams{});
}

TEST(RequestBuilding, Paging) {
  struct Case {
    std::string query;
    std::uint64_t per_page;
    std::uint64_t page;
  };
  // limit wins over per_page, and offset wins over page. An offset becomes the page that contains
  // it, offset / per_page + 1: 25 / 10 + 1 = 3. An offset of 100000 would give page 10001 and is
  // held at 1000. Sizes are kept within 1 to 250, a given 0 becoming 1.
  const std::vector<Case> cases = {
      {"query_by=t", 10, 1},
      {"query_by=t&per_page=0", 1, 1},
      {"query_by=t&per_page=500", 250, 1},
      {"query_by=t&per_page=5&limit=30", 30, 1},
      {"query_by=t&limit=0", 1, 1},
      {"query_by=t&per_page=18446744073709551615", 250, 1},
      {"query_by=t&offset=25&per_page=10", 10, 3},
      {"query_by=t&offset=0", 10, 1},
      {"query_by=t&offset=100000&per_page=10", 10, 1000},
      {"query_by=t&offset=25&per_page=10&page=7", 10, 3},
      {"query_by=t&page=0", 10, 1},
      {"query_by=t&page=5000", 10, 1000},
  };
  for (const auto& c : cases) {
    auto r = built(c.query);
    EXPECT_EQ(r.per_page, c.per_page) << c.query;
    EXPECT_EQ(r.page, c.page) << c.query;
  }
}

TEST(RequestBuilding, SplitCommaList) {
  // Even an empty text has one item, the empty one. Empty items between commas or after the last
  // one are kept too, so the number of items is the number of commas plus one.
  EXPECT_EQ(split_comma_list(""), std::vector<std::string>{""});
  EXPECT_EQ(split_comma_list("title, body,,tags"),
            (std::vector<std::string>{"title", "body", "", "tags"}));
  EXPECT_EQ(split_comma_list("a,"), (std::vector<std::string>{"a", ""}));
  // The bytes are the UTF-8 forms of the ideographic space U+3000 and the no-break space U+00A0,
  // both trimmed as white space. The literal is split because the hex escape would otherwise take
  // in the letter a as a further digit.
  EXPECT_EQ(split_comma_list("\xE3\x80\x80" "a\xC2\xA0,b"), (std::vector<std::string>{"a", "b"}));
  // Trimming works on whole characters: the space goes, while the two bytes of the accented letter
  // before it stay together.
  EXPECT_EQ(split_comma_list("caf\xC3\xA9 "), std::vector<std::string>{"caf\xC3\xA9"});
}

TEST(RequestBuilding, ParamLengths) {
  SearchRequest r;
  r.q = std::string(4096, 'a');
  EXPECT_TRUE(check_param_lengths(r));
  // q is exactly at its maximum and passes, so the error has to come from filter_by, one byte
  // over.
  r.filter_by = std::string(4097, 'f');
  EXPECT_EQ(check_param_lengths(r).error().message,
            "`filter_by` is 4097 characters, exceeding the maximum of 4096.");
  // Now both are too long, and q is the one reported: the checks stop at the first failure.
  r.q += "a";
  auto status = check_param_lengths(r);
  EXPECT_EQ(status.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(status.error().message, "`q` is 4097 characters, exceeding the maximum of 4096.");
  SearchRequest sorted;
  sorted.sort_by = std::string(2049, 's');
  EXPECT_EQ(check_param_lengths(sorted).error().message,
            "`sort_by` is 2049 characters, exceeding the maximum of 2048.");
  // group_limit has a cap of its own.
  SearchRequest grouped;
  // 0 and the maximum itself are both accepted. The limit applies only above max_group_limit.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{3}, max_group_limit}) {
    grouped.group_limit = limit;
    EXPECT_TRUE(check_param_lengths(grouped)) << limit;
  }
  grouped.group_limit = 100000000;
  EXPECT_EQ(check_param_lengths(grouped).error().message,
            "`group_limit` is 100000000, exceeding the maximum of 99.");
}

TEST(RequestBuilding, FieldListLengths) {
  // Every list of field names: 4096 bytes pass, one more answers the common 400 text.
  using Set = void (*)(SearchRequest&, std::string);
  // Each name is the one expected in the message, paired with a setter for its field. The lambdas
  // capture nothing, so they convert to the plain function pointer type.
  const std::vector<std::pair<std::string, Set>> lists = {
      {"query_by_weights", [](SearchRequest& r, std::string v) { r.query_by_weights = v; }},
      {"infix", [](SearchRequest& r, std::string v) { r.infix = v; }},
      {"group_by", [](SearchRequest& r, std::string v) { r.group_by = v; }},
      {"facet_return_parent", [](SearchRequest& r, std::string v) { r.facet_return_parent = v; }},
      {"highlight_fields", [](SearchRequest& r, std::string v) { r.highlight_fields = v; }},
      {"highlight_full_fields",
       [](SearchRequest& r, std::string v) { r.highlight_full_fields = v; }},
  };
  for (const auto& [name, set] : lists) {
    // A new request for each list leaves the others unset, so the error can only concern the field
    // under test.
    SearchRequest r;
    set(r, std::string(max_field_list_length, 'a'));
    EXPECT_TRUE(check_param_lengths(r)) << name;
    set(r, std::string(max_field_list_length + 1, 'a'));
    auto status = check_param_lengths(r);
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(status.error().message,
              "`" + name + "` is 4097 characters, exceeding the maximum of 4096.");
  }
  // query_by arrives split: its length is the list's joined again, commas included.
  SearchRequest r = built("query_by=" + std::string(2048, 't') + "," + std::string(2047, 'u'));
  EXPECT_TRUE(check_param_lengths(r));
  // 2048 + 1 + 2048 = 4097, where the 1 is the comma. The request before it had one letter less
  // and came to exactly 4096.
  r = built("query_by=" + std::string(2048, 't') + "," + std::string(2048, 'u'));
  EXPECT_EQ(check_param_lengths(r).error().message,
            "`query_by` is 4097 characters, exceeding the maximum of 4096.");
  // Starts at 5 bytes and grows by 6. After 29999 rounds it has 179999, still below 180000, so one
  // more round brings it to the 180005 in the message.
  std::string repeated = "title";
  while (repeated.size() < 180000) repeated += ",title";
  EXPECT_EQ(check_param_lengths(built("query_by=" + repeated)).error().message,
            "`query_by` is 180005 characters, exceeding the maximum of 4096.");
  // The cap counts the bytes sent: white space the split trims away counts too.
  const std::vector<std::pair<std::string, std::size_t>> padded = {
      {"title" + std::string(5000, ' '), 5005},
      {std::string(4091, ' ') + "title", 4096},
  };
  for (const auto& [list, bytes] : padded) {
    std::string query = "query_by=";
    // Spaces are sent as %20, three bytes each, but the length is taken after decoding: "title"
    // with 5000 spaces counts 5005.
    for (char c : list) query += c == ' ' ? "%20" : std::string(1, c);
    const Status status = check_param_lengths(built(query));
    if (bytes <= max_field_list_length) {
      EXPECT_TRUE(status) << bytes;
    } else {
      ASSERT_FALSE(status) << bytes;
      EXPECT_EQ(status.error().message, "`query_by` is " + std::to_string(bytes) +
                                            " characters, exceeding the maximum of 4096.");
    }
  }
  std::string spaced;
  for (int i = 0; i < 1000; ++i) spaced += "title%20,";  // 7 bytes each once decoded
  EXPECT_EQ(check_param_lengths(built("query_by=" + spaced)).error().message,
            "`query_by` is 7000 characters, exceeding the maximum of 4096.");
}

TEST(RequestBuilding, ScopedKeyFilterJoinsAsTrees) {
  const auto& schema = testing::test_schema();
  ScopedRestrictions key;
  key.filter_by = "brand:=a";
  auto r = built("query_by=t&filter_by=brand:=b || brand:=c");
  apply_scoped_key_params(r, key);
  EXPECT_EQ(r.filter_by, "brand:=b || brand:=c");  // the request's own text is kept apart
  auto joined = parse_request_filter(r, schema);
  ASSERT_TRUE(joined && *joined);
  auto key_alone = filter::parse_filter("brand:=a", schema);
  auto req_alone = filter::parse_filter("brand:=b || brand:=c", schema);
  // The expected tree has the key's filter first and the request's second, each parsed on its own.
  // The or in the request thus stays below the and, and cannot widen what the key allows.
  std::vector<filter::FilterNode> parts;
  parts.push_back(std::move(**key_alone));
  parts.push_back(std::move(**req_alone));
  EXPECT_EQ(filter::describe(**joined), filter::describe(*filter::and_all(std::move(parts))));
  // The echo is text, so it needs parentheses to show the same grouping as the trees.
  EXPECT_EQ(common::write_json(request_params_json("c", r)),
            R"j({"collection_name":"c","filter_by":"(brand:=a) && (brand:=b || brand:=c)",)j"
            R"j("page":1,"per_page":10,"q":"","query_by":"t"})j");

  // A request filter that only parses when glued to the key's text never runs.
  auto escaping = built("query_by=t&filter_by=brand:=a) || (brand:=b");
  apply_scoped_key_params(escaping, key);
  // Put between parentheses after the key's filter, this text would read (brand:=a) && (brand:=a)
  // || (brand:=b), which is balanced and has a branch outside the key's condition. Parsed alone,
  // its first closing parenthesis has no partner and it is refused.
  EXPECT_FALSE(parse_request_filter(escaping, schema));

  auto bare = built("query_by=t");
  apply_scoped_key_params(bare, key);
  // The key's filter is not copied into the request even when the request has none. The echo shows
  // it alone, without parentheses.
  EXPECT_FALSE(bare.filter_by);
  EXPECT_EQ(common::write_json(request_params_json("c", bare)),
            R"({"collection_name":"c","filter_by":"brand:=a","page":1,"per_page":10,"q":"",)"
            R"("query_by":"t"})");
}

TEST(RequestBuilding, ScopedKeyLimitHitsHoldsOnEveryPage) {
  ScopedRestrictions limited;
  limited.limit_hits = 25;
  // page -> per_page sent to the engine, hits left of a full page of 10.
  struct Case {
    std::uint64_t page, per_page, hits;
  };
  // With 25 hits allowed, page 3 starts after 20 and may show 5. It still asks for 10, because a
  // per_page of 5 would move the start of page 3 to hit 10; the surplus is cut from the answer.
  // Page 4 would start after 30, so nothing is asked for.
  for (auto c : std::vector<Case>{{1, 10, 10}, {3, 10, 5}, {4, 0, 0}, {1000, 0, 0}}) {
    auto paged = built("query_by=t&per_page=10&page=" + std::to_string(c.page));
    apply_scoped_key_params(paged, limited);
    EXPECT_EQ(paged.per_page, c.per_page) << c.page;
    SearchResponse answer;
    answer.found = 100;
    // Stands for an engine that fills the page it was asked for, with 100 documents found in all.
    answer.hits.resize(paged.per_page);
    apply_scoped_key_answer(answer, paged, limited);
    EXPECT_EQ(answer.hits.size(), c.hits) << c.page;
    EXPECT_EQ(answer.found, 25u);
  }
  SearchRequest huge;
  // The hits before this page do not fit in 64 bits: (page - 1) * per_page would wrap around to 2,
  // which looks like less than 25. The result has to be 0 all the same.
  huge.page = UINT64_MAX;
  huge.per_page = UINT64_MAX;
  apply_scoped_key_params(huge, limited);
  EXPECT_EQ(huge.per_page, 0u);
}

TEST(RequestBuilding, ScopedKeyLimitHitsCountsGroupedHitsAcrossPages) {
  ScopedRestrictions limited;
  limited.limit_hits = 5;
  // Hits per group on the page, hits of the earlier pages' groups -> hits per group left.
  struct Case {
    std::vector<std::size_t> groups;
    std::uint64_t before;
    std::vector<std::size_t> kept;
  };
  // The limit of 5 counts hits, not groups, and is used up in order. For {3, 3, 3} the first group
  // keeps 3, the second 2, and the third is dropped instead of staying empty. With 3 hits on
  // earlier pages, {3, 3} has 2 left for its first group. With 5 or 40 before it, a page has none.
  const std::vector<Case> cases = {
      {{10, 10, 10}, 0, {5}}, {{3, 3, 3}, 0, {3, 2}}, {{1, 1, 1}, 0, {1, 1, 1}},
      {{2, 2}, 1, {2, 2}},    {{3, 3}, 3, {2}},       {{3}, 5, {}},
      {{3}, 40, {}},
  };
  for (const auto& c : cases) {
    SearchResponse grouped;
    grouped.kind = SearchResponse::Kind::Grouped;
    grouped.found = 40;
    grouped.found_docs = 90;
    // Pages of a grouped answer hold groups of varying size, so the hits already shown cannot be
    // worked out from page and per_page. The answer carries their number.
    grouped.hits_before_page = c.before;
    for (std::size_t n : c.groups) {
      GroupedHit g;
      g.hits.resize(n);
      grouped.grouped_hits.push_back(std::move(g));
    }
    apply_scoped_key_answer(grouped, built("query_by=t&group_by=g"), limited);
    std::vector<std::size_t> kept;
    for (const auto& g : grouped.grouped_hits) kept.push_back(g.hits.size());
    EXPECT_EQ(kept, c.kept) << c.before;
    EXPECT_EQ(grouped.found, 5u);
    EXPECT_EQ(grouped.found_docs, 5u);
  }
}

TEST(RequestBuilding, ExcludeFieldsJoin) {
  ScopedRestrictions key;
  key.exclude_fields = "cost";
  // The request's own fields come first and the key's are added after a comma. With only one side
  // present its text is used as it is, and a null key means no restriction.
  EXPECT_EQ(joined_exclude_fields(std::string("internal"), &key), "internal,cost");
  EXPECT_EQ(joined_exclude_fields(std::nullopt, &key), "cost");
  EXPECT_EQ(joined_exclude_fields(std::string("internal"), nullptr), "internal");
}

TEST(RequestBuilding, RequestParamsJson) {
  // The list was split and trimmed on the way in and is joined again here: the %20 is gone, and
  // the empty item remains as two commas in a row. page and per_page appear with their defaults
  // although the query does not give them.
  auto r = built("q=shoe&query_by=title,%20body,,tags");
  EXPECT_EQ(common::write_json(request_params_json("books", r)),
            R"({"collection_name":"books","page":1,"per_page":10,"q":"shoe","query_by":"title,body,,tags"})");
  // Optional parameters are echoed only if given, and then even when false, as prefix shows.
  auto full = built("query_by=t&filter_by=x&prefix=false&limit_hits=5&facet_query=f");
  EXPECT_EQ(common::write_json(request_params_json("c", full)),
            R"({"collection_name":"c","facet_query":"f","filter_by":"x","limit_hits":5,)"
            R"("page":1,"per_page":10,"prefix":false,"q":"","query_by":"t"})");
}

}  // namespace
}  // namespace halvex::search
