// search_params_from_query: form decoding, kinds, duplicates and the refusal texts.
#include "search/search_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::search {
namespace {

// Folds both outcomes into one string, so accepted and refused queries fit the same table. The
// parsed values are dropped on success, leaving them to the next test.
std::string error_of(std::string_view query) {
  auto parsed = search_params_from_query(query);
  return parsed ? std::string("ok") : parsed.error();
}

TEST(SearchParams, RefusalTexts) {
  struct Case {
    std::string query;
    std::string expected;
  };
  // `page=x` also lacks query_by, yet the number's error is reported, so a bad value is refused
  // before the missing field is noticed. 18446744073709551616 is 2^64, one more than 64 bits hold.
  // The last row shows that unknown keys may repeat, and that `Filter_By` is unknown because keys
  // are matched by case.
  const std::vector<Case> cases = {
      {"", "missing field `query_by`"},
      {"q=a", "missing field `query_by`"},
      {"query_by=title&q=a&q=a", "duplicate field `q`"},
      {"page=x", "page: invalid digit found in string"},
      {"query_by=t&per_page=-1", "per_page: invalid digit found in string"},
      {"query_by=t&per_page=1.5", "per_page: invalid digit found in string"},
      {"query_by=t&per_page=%2010", "per_page: invalid digit found in string"},
      {"query_by=t&per_page=+", "per_page: invalid digit found in string"},
      {"query_by=t&per_page=", "per_page: cannot parse integer from empty string"},
      {"query_by=t&per_page=18446744073709551616",
       "per_page: number too large to fit in target type"},
      {"query_by=t&prefix=TRUE", "prefix: provided string was not `true` or `false`"},
      {"query_by=t&prefix=1", "prefix: provided string was not `true` or `false`"},
      {"query_by=t&prefix=", "prefix: provided string was not `true` or `false`"},
      {"query_by=t&prefix", "prefix: provided string was not `true` or `false`"},
      {"query_by=t&x=1&x=2&Filter_By=a&Filter_By=b&other=k", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.query), c.expected) << c.query;
}

TEST(SearchParams, ValuesAndDecoding) {
  // Empty pairs between `&` are skipped. `%2B20` decodes to `+20` and reads as 20, and `020` is
  // decimal, not octal.
  auto p = search_params_from_query(
      "&&q=caf%C3%A9&query_by=&filter_by=a+b&sort_by=a%2Bb&per_page=%2B20&page=020"
      "&limit=18446744073709551615&prefix=false&use_cache=true&facet_query=%FF");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->q, "caf\xC3\xA9");
  // A present but empty query_by satisfies the required field.
  EXPECT_EQ(p->query_by, "");
  EXPECT_EQ(p->filter_by, "a b");
  EXPECT_EQ(p->sort_by, "a+b");
  EXPECT_EQ(p->per_page, 20u);
  EXPECT_EQ(p->page, 20u);
  EXPECT_EQ(p->limit, UINT64_MAX);
  EXPECT_EQ(p->prefix, false);
  EXPECT_EQ(p->use_cache, true);
  // The byte FF is not valid UTF-8, so it decodes to U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(p->facet_query, "\xEF\xBF\xBD");
  EXPECT_FALSE(p->group_by.has_value());

  // A key without `=` counts as given with an empty value.
  auto defaults = search_params_from_query("query_by=t&q&filter_by=");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->q, "");
  EXPECT_EQ(defaults->per_page, 10u);
  EXPECT_EQ(defaults->page, 1u);
  // An empty filter is kept as an empty string, unlike group_by above, which was not given and has
  // no value.
  EXPECT_EQ(defaults->filter_by, "");
}

TEST(SearchParams, KeyTableHoldsEveryParameterInOrder) {
  // The numbers are places in the key table, so inserting or moving a parameter shifts those after
  // it.
  EXPECT_EQ(search_params_key("q"), 0u);
  EXPECT_EQ(search_params_key("query_by"), 1u);
  EXPECT_EQ(search_params_key("limit"), 55u);
  EXPECT_EQ(search_params_key("remote_embedding_num_tries"), 76u);
  EXPECT_FALSE(search_params_key("Q").has_value());
  EXPECT_FALSE(search_params_key("api_key").has_value());
}

}  // namespace
}  // namespace halvex::search
