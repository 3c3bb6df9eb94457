// A scoped key's lists on documents and highlights: entries name fields by their full path.
#include "search/key_projection.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_write.hpp"

namespace halvex::search {
namespace {

TEST(KeyProjection, EntriesNameFullPathsOnlyWithNestedFields) {
  struct Case {
    std::optional<std::string> include, exclude;
    std::string path;
    bool nested, hidden;
  };
  // With nested fields an entry covers its own path and the paths below it, split at a dot: "meta"
  // hides "meta.secret" but "meta.sec" does not. Excluding a child leaves its parent visible. With
  // an include list, a path that no entry covers is hidden, and an exclude entry still wins inside
  // an included parent. Without nested fields only equal names match.
  const std::vector<Case> cases = {
      {std::nullopt, "meta.secret", "meta.secret", true, true},
      {std::nullopt, "meta", "meta.secret", true, true},
      {std::nullopt, "meta", "meta.secret", false, false},
      {std::nullopt, "meta.sec", "meta.secret", true, false},
      {std::nullopt, "meta.secret", "meta", true, false},
      {"meta.title", std::nullopt, "meta.secret", true, true},
      {"meta.title", std::nullopt, "meta.title", true, false},
      {"meta", "meta.secret", "meta.title", true, false},
      {"meta", "meta.secret", "meta.secret", true, true},
      {"meta.title", std::nullopt, "meta.title", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_hides(projection_lists(c.include, c.exclude), c.path, c.nested), c.hidden)
        << c.include.value_or("-") << " " << c.exclude.value_or("-") << " " << c.path;
  }
}

TEST(KeyProjection, DocumentsLoseHiddenMembersOfNestedObjects) {
  // Three members test the boundaries of a path: "x.y" is a dotted name inside an object, the
  // top-level "meta.secret" is a flattened copy of a nested member, and "meta2" begins like "meta"
  // without lying under it.
  const std::string doc =
      R"({"id":"1","title":"t","meta":{"secret":"s","title":"m","x.y":1},"meta.secret":"flat",)"
      R"("items":[{"name":"n","code":"c"},{"code":"d"}],"meta2":{"secret":"k"}})";
  // The projection edits the value in place, so each call parses a fresh one.
  auto trimmed = [&](std::optional<std::string> include, std::optional<std::string> exclude,
                     bool nested = true) {
    boost::json::value v = boost::json::parse(doc);
    project_key_document(projection_lists(include, exclude), nested, v);
    return common::write_json(v);
  };
  struct Case {
    std::optional<std::string> include, exclude;
    std::string json;
  };
  // The expected texts have their keys in sorted order, as write_json puts them, not in document
  // order. In the "meta.x" case the inner member "x.y" has the path "meta.x.y", which lies under
  // the entry and so stays.
  const std::vector<Case> cases = {
      // The member inside its parent goes, and a flattened copy of it; siblings stay.
      {std::nullopt, "meta.secret",
       R"({"id":"1","items":[{"code":"c","name":"n"},{"code":"d"}],"meta":{"title":"m","x.y":1},)"
       R"("meta2":{"secret":"k"},"title":"t"})"},
      // Each element of an array of objects; an emptied element keeps its place.
      {std::nullopt, "items.code,meta,meta2,title,meta.secret",
       R"({"id":"1","items":[{"name":"n"},{}]})"},
      // An include entry inside a parent keeps only that member of it.
      {"id,meta.title", std::nullopt, R"({"id":"1","meta":{"title":"m"}})"},
      {"meta.x", std::nullopt, R"({"meta":{"x.y":1}})"},
      // A parent left without members goes.
      {"id,meta2.nosuch", std::nullopt, R"({"id":"1"})"},
      {"meta,id", "meta.title,meta.secret,meta.x", R"({"id":"1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.include, c.exclude), c.json)
        << c.include.value_or("-") << " " << c.exclude.value_or("-");
  }
  // Without nested fields names compare whole.
  EXPECT_EQ(trimmed("id,meta.title", "meta.secret", false), R"({"id":"1"})");
  // Here "meta.secret" takes only the flat top-level member; the object goes because "meta" is
  // listed as well.
  EXPECT_EQ(trimmed(std::nullopt, "meta.secret,meta,items,meta2,title", false), R"({"id":"1"})");
}

TEST(KeyProjection, HitsAndHighlightsOfHiddenFieldsGo) {
  auto after = [](std::optional<std::string> include, std::optional<std::string> exclude) {
    SearchResponse r;
    SearchHit hit;
    hit.set_document(boost::json::parse(R"({"meta":{"secret":"s","title":"m"},"title":"t"})"));
    for (const char* field : {"title", "meta.secret", "meta.title"}) {
      HitHighlight h;
      h.field = field;
      hit.highlights.push_back(std::move(h));
    }
    // Highlights exist in two forms, the list above and this object keyed by field name. Both have
    // to lose the same fields as the document, or a hidden field would still show in one of them.
    hit.highlight() = boost::json::object{{"title", 1}, {"meta.secret", 2}, {"meta.title", 3}};
    GroupedHit group;
    // The group takes a copy before the original is moved into r.hits, so both lists start with
    // equal hits.
    group.hits.push_back(hit);
    r.hits.push_back(std::move(hit));
    r.grouped_hits.push_back(std::move(group));
    project_key_hits(r, projection_lists(include, exclude), true);
    std::string out;
    // The flat and the grouped hit are written one after the other, each ended by "|", so an
    // expected text is the text of one hit given twice.
    for (const SearchHit* h : {&r.hits[0], &r.grouped_hits[0].hits[0]}) {
      for (const auto& e : h->highlights) out += e.field + ";";
      out += common::write_json(*h->highlight()) + common::write_json(h->document()) + "|";
    }
    return out;
  };
  const std::string hidden_secret =
      R"(title;meta.title;{"meta.title":3,"title":1}{"meta":{"title":"m"},"title":"t"}|)";
  EXPECT_EQ(after(std::nullopt, "meta.secret"), hidden_secret + hidden_secret);
  const std::string meta_only = R"(meta.title;{"meta.title":3}{"meta":{"title":"m"}}|)";
  EXPECT_EQ(after("meta.title", std::nullopt), meta_only + meta_only);
  const std::string no_meta = R"(title;{"title":1}{"title":"t"}|)";
  EXPECT_EQ(after(std::nullopt, "meta"), no_meta + no_meta);
}

}  // namespace
}  // namespace halvex::search
