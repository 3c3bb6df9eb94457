// include_fields / exclude_fields: the lists and their application to hit documents.
#include "search/hit_projection.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_write.hpp"

namespace halvex::search {
namespace {

using Names = std::vector<std::string>;

TEST(HitProjection, ListsFromTheTwoTexts) {
  struct Case {
    std::optional<std::string> include, exclude;
    std::optional<Names> want_include, want_exclude;
  };
  // Names are trimmed, and "$authors(name)" adds "authors" to an include list only when a plain
  // name stands in it too. An empty include text gives no list, while "," gives a list holding one
  // empty name. The two must stay apart, because having no list keeps every member and a list of
  // empty names keeps none.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"title, price", std::nullopt, Names{"title", "price"}, std::nullopt},
      {"title,$authors(name)", std::nullopt, Names{"title", "authors"}, std::nullopt},
      {"$authors(name)", std::nullopt, std::nullopt, std::nullopt},   // no plain name
      {"title,$brands", std::nullopt, Names{"title"}, std::nullopt},  // no "(": nothing
      {"a,,b", "x, y,", Names{"a", "", "b"}, Names{"x", "y", ""}},
      {"", "price", std::nullopt, Names{"price"}},
      // A name given twice is listed once, where first given.
      {"b,a,b,$authors(name),a,$authors(id)", "x,y,x", Names{"b", "a", "authors"}, Names{"x", "y"}},
      {",", ",,", Names{""}, Names{""}},  // still a list of empty names
  };
  for (const auto& c : cases) {
    const auto lists = projection_lists(c.include, c.exclude);
    EXPECT_EQ(lists.include, c.want_include) << c.include.value_or("-");
    EXPECT_EQ(lists.exclude, c.want_exclude) << c.exclude.value_or("-");
  }
}

TEST(HitProjection, DocumentsOfEveryHitAreTrimmed) {
  // The object has both a nested "name" under "author" and a flat member "author.name", so the
  // exclusion case can show that an entry matches a whole top-level name and does not reach into
  // the nested object.
  const boost::json::value doc = boost::json::parse(
      R"({"title":"t","price":1,"author":{"name":"n"},"author.name":"flat","stock":2})");
  // The hit sits only in a group and r.hits stays empty, so these checks fail if the projection
  // walks the flat hit list alone.
  auto trimmed = [&](std::optional<std::string> include, std::optional<std::string> exclude) {
    SearchResponse r;
    r.kind = SearchResponse::Kind::Grouped;
    SearchHit hit;
    hit.set_document(doc);
    GroupedHit group;
    group.found = 1;
    group.hits.push_back(std::move(hit));
    r.grouped_hits.push_back(std::move(group));
    project_hit_documents(r, projection_lists(include, exclude));
    return common::write_json(r.grouped_hits[0].hits[0].document());
  };
  // price is in both lists and goes: exclusion wins over inclusion.
  EXPECT_EQ(trimmed("price,title", "price"), R"({"title":"t"})");
  EXPECT_EQ(trimmed(std::nullopt, "author.name,stock"),
            R"({"author":{"name":"n"},"price":1,"title":"t"})");
  EXPECT_EQ(trimmed(",", std::nullopt), "{}");  // an inclusion list of empty names keeps none
  EXPECT_EQ(trimmed(std::nullopt, std::nullopt), common::write_json(doc));

  // An array has no members to pick by name, so even an include list leaves it whole.
  boost::json::value not_object = boost::json::array{1, 2};
  project_document(projection_lists(std::string("a"), std::nullopt), not_object);
  EXPECT_EQ(common::write_json(not_object), "[1,2]");
}

}  // namespace
}  // namespace halvex::search
