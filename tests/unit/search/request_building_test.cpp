// Building the search request: paging, comma lists, length limits, scoped-key restrictions and
// the request_params echo.
#include "search/request_building.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/json_write.hpp"
#include "unit/search/test_schema.hpp"

namespace halvex::search {
namespace {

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
  EXPECT_EQ(split_comma_list(""), std::vector<std::string>{""});
  EXPECT_EQ(split_comma_list("title, body,,tags"),
            (std::vector<std::string>{"title", "body", "", "tags"}));
  EXPECT_EQ(split_comma_list("a,"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(split_comma_list("\xE3\x80\x80" "a\xC2\xA0,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_comma_list("caf\xC3\xA9 "), std::vector<std::string>{"caf\xC3\xA9"});
}

TEST(RequestBuilding, ParamLengths) {
  SearchRequest r;
  r.q = std::string(4096, 'a');
  EXPECT_TRUE(check_param_lengths(r));
  r.filter_by = std::string(4097, 'f');
  EXPECT_EQ(check_param_lengths(r).error().message,
            "`filter_by` is 4097 characters, exceeding the maximum of 4096.");
  r.q += "a";
  auto status = check_param_lengths(r);
  EXPECT_EQ(status.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(status.error().message, "`q` is 4097 characters, exceeding the maximum of 4096.");
  SearchRequest sorted;
  sorted.sort_by = std::string(2049, 's');
  EXPECT_EQ(check_param_lengths(sorted).error().message,
            "`sort_by` is 2049 characters, exceeding the maximum of 2048.");
}

TEST(RequestBuilding, ScopedKeyFilterAndLimit) {
  ScopedRestrictions key;
  key.filter_by = "a:=1";
  auto r = built("query_by=t&filter_by=b:=2 || c:=3");
  apply_scoped_key_params(r, key);
  EXPECT_EQ(r.filter_by, "(a:=1) && (b:=2 || c:=3)");
  auto bare = built("query_by=t");
  apply_scoped_key_params(bare, key);
  EXPECT_EQ(bare.filter_by, "a:=1");

  ScopedRestrictions limited;
  limited.limit_hits = 25;
  for (auto [page, per_page] : std::vector<std::pair<int, std::uint64_t>>{{1, 10}, {3, 5}, {4, 0}, {1000, 0}}) {
    auto paged = built("query_by=t&per_page=10&page=" + std::to_string(page));
    apply_scoped_key_params(paged, limited);
    EXPECT_EQ(paged.per_page, per_page) << page;
  }
  SearchRequest huge;
  huge.page = UINT64_MAX;
  huge.per_page = UINT64_MAX;
  apply_scoped_key_params(huge, limited);
  EXPECT_EQ(huge.per_page, 0u);
}

TEST(RequestBuilding, ScopedFilterCannotBeEscaped) {
  const auto& schema = testing::test_schema();
  ScopedRestrictions key;
  key.filter_by = "brand:=a";
  SearchRequest escaping;
  escaping.filter_by = "brand:=a) || (brand:=b";
  EXPECT_FALSE(check_scoped_filters(escaping, key, schema));
  SearchRequest unscoped;
  EXPECT_TRUE(check_scoped_filters(unscoped, key, schema));
}

TEST(RequestBuilding, ExcludeFieldsJoin) {
  ScopedRestrictions key;
  key.exclude_fields = "cost";
  EXPECT_EQ(joined_exclude_fields(std::string("internal"), &key), "internal,cost");
  EXPECT_EQ(joined_exclude_fields(std::nullopt, &key), "cost");
  EXPECT_EQ(joined_exclude_fields(std::string("internal"), nullptr), "internal");
}

TEST(RequestBuilding, RequestParamsJson) {
  auto r = built("q=shoe&query_by=title,%20body,,tags");
  EXPECT_EQ(common::write_json(request_params_json("books", r)),
            R"({"collection_name":"books","page":1,"per_page":10,"q":"shoe","query_by":"title,body,,tags"})");
  auto full = built("query_by=t&filter_by=x&prefix=false&limit_hits=5&facet_query=f");
  EXPECT_EQ(common::write_json(request_params_json("c", full)),
            R"({"collection_name":"c","facet_query":"f","filter_by":"x","limit_hits":5,)"
            R"("page":1,"per_page":10,"prefix":false,"q":"","query_by":"t"})");
}

}  // namespace
}  // namespace halvex::search
