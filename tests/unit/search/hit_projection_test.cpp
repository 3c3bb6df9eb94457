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
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"title, price", std::nullopt, Names{"title", "price"}, std::nullopt},
      {"title,$authors(name)", std::nullopt, Names{"title", "authors"}, std::nullopt},
      {"$authors(name)", std::nullopt, std::nullopt, std::nullopt},  // no plain name
      {"title,$brands", std::nullopt, Names{"title"}, std::nullopt},  // no "(": nothing
      {"a,,b", "x, y,", Names{"a", "", "b"}, Names{"x", "y", ""}},
      {"", "price", std::nullopt, Names{"price"}},
  };
  for (const auto& c : cases) {
    const auto lists = projection_lists(c.include, c.exclude);
    EXPECT_EQ(lists.include, c.want_include) << c.include.value_or("-");
    EXPECT_EQ(lists.exclude, c.want_exclude) << c.exclude.value_or("-");
  }
}

TEST(HitProjection, DocumentsOfEveryHitAreTrimmed) {
  const boost::json::value doc = boost::json::parse(
      R"({"title":"t","price":1,"author":{"name":"n"},"author.name":"flat","stock":2})");
  auto trimmed = [&](std::optional<std::string> include, std::optional<std::string> exclude) {
    SearchResponse r;
    r.kind = SearchResponse::Kind::Grouped;
    SearchHit hit;
    hit.document = doc;
    GroupedHit group;
    group.found = 1;
    group.hits.push_back(std::move(hit));
    r.grouped_hits.push_back(std::move(group));
    project_hit_documents(r, projection_lists(include, exclude));
    return common::write_json(r.grouped_hits[0].hits[0].document);
  };
  EXPECT_EQ(trimmed("price,title", "price"), R"({"title":"t"})");
  EXPECT_EQ(trimmed(std::nullopt, "author.name,stock"),
            R"({"author":{"name":"n"},"price":1,"title":"t"})");
  EXPECT_EQ(trimmed(",", std::nullopt), "{}");  // an inclusion list of empty names keeps none
  EXPECT_EQ(trimmed(std::nullopt, std::nullopt), common::write_json(doc));

  boost::json::value not_object = boost::json::array{1, 2};
  project_document(projection_lists(std::string("a"), std::nullopt), not_object);
  EXPECT_EQ(common::write_json(not_object), "[1,2]");
}

TEST(HitProjection, KeyListsReachHighlights) {
  auto hit = [] {
    SearchHit h;
    h.document = boost::json::parse(R"({"id":"1","title":"t","author":{"name":"n"},"price":1})");
    for (const char* f : {"title", "author.name", "price"}) {
      HitHighlight hl;
      hl.field = f;
      h.highlights.push_back(hl);
    }
    h.highlight = boost::json::parse(R"({"title":{},"author":{"name":{}}})").as_object();
    return h;
  };
  auto fields = [](const SearchHit& h) {
    std::vector<std::string> out;
    for (const auto& hl : h.highlights) out.push_back(hl.field);
    for (const auto& kv : *h.highlight) out.push_back("highlight." + std::string(kv.key()));
    for (const auto& kv : h.document.as_object()) out.push_back("doc." + std::string(kv.key()));
    return out;
  };
  struct Case {
    std::optional<std::string> include, exclude;
    Names want;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       "title",
       {"author.name", "price", "highlight.author", "doc.id", "doc.author", "doc.price"}},
      {std::nullopt,
       "author",
       {"title", "price", "highlight.title", "doc.id", "doc.title", "doc.price"}},
      {"id,author", std::nullopt, {"author.name", "highlight.author", "doc.id", "doc.author"}},
      {"id,title,price", "price", {"title", "highlight.title", "doc.id", "doc.title"}},
  };
  for (const auto& c : cases) {
    SearchResponse r;
    r.hits.push_back(hit());
    r.grouped_hits.push_back(GroupedHit{});
    r.grouped_hits[0].hits.push_back(hit());
    project_for_key(r, c.include, c.exclude);
    EXPECT_EQ(fields(r.hits[0]), c.want)
        << c.include.value_or("-") << " " << c.exclude.value_or("-");
    EXPECT_EQ(fields(r.grouped_hits[0].hits[0]), c.want);
  }
}

}  // namespace
}  // namespace halvex::search
