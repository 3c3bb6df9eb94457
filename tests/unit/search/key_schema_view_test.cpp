// key_schema_view: the fields a scoped key's lists hide are unknown by name, kept by position,
// and left out of the documents the view renders.
#include "search/key_schema_view.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "schema/typed_document.hpp"

namespace halvex::search {
namespace {

// A collection "c" whose fields `fill` adds through `add(name, type)`.
template <class Fill>
schema::Schema schema_of(bool nested, Fill fill) {
  schema::Schema s;
  s.name = "c";
  s.enable_nested_fields = nested;
  auto add = [&](std::string name, schema::FieldType type) {
    schema::FieldDef f;
    f.name = std::move(name);
    f.type = type;
    s.fields.push_back(std::move(f));
  };
  fill(s, add);
  s.prepare();
  return s;
}

schema::Schema make_schema(bool nested) {
  return schema_of(nested, [](schema::Schema& s, auto& add) {
    add("title", schema::FieldType::String);
    add("a", schema::FieldType::Object);
    add("a.b", schema::FieldType::String);
    add("ref", schema::FieldType::String);
    s.fields.back().reference = "other.id";
  });
}

// The names the view still finds, in schema order.
std::vector<std::string> found_names(const schema::Schema& view) {
  std::vector<std::string> out;
  for (const auto& f : view.fields) {
    if (view.field_id(f.name)) out.push_back(f.name);
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(KeySchemaView, HidesTheFieldsTheListsNameByTheirFullPath) {
  struct Case {
    bool nested;
    std::optional<std::string> include, exclude;
    Names found;
  };
  const std::vector<Case> cases = {
      // With nested fields an entry names a field and every field under it.
      {true, std::nullopt, "a", {"title", "ref"}},
      {true, std::nullopt, "a.b", {"title", "a", "ref"}},
      {true, "title,a", std::nullopt, {"title", "a", "a.b"}},
      {true, "title,a.b", std::nullopt, {"title", "a.b"}},
      {true, "a", "a.b", {"a"}},
      // A name is a path, not a prefix: "a.bc" and "tit" name nothing.
      {true, std::nullopt, "a.bc,tit", {"title", "a", "a.b", "ref"}},
      // Without nested fields "a.b" is a member of its own.
      {false, std::nullopt, "a", {"title", "a.b", "ref"}},
      {false, std::nullopt, "a.b", {"title", "a", "ref"}},
      {false, "id,ref", "ref", {}},
  };
  for (const auto& c : cases) {
    const schema::Schema complete = make_schema(c.nested);
    const auto view = key_schema_view(complete, projection_lists(c.include, c.exclude));
    const std::string label = c.include.value_or("-") + " " + c.exclude.value_or("-");
    // No view when nothing is hidden.
    EXPECT_EQ(view.has_value(), c.found.size() < complete.fields.size()) << label;
    if (!view) continue;
    EXPECT_EQ(found_names(*view), c.found) << label;
    // Every field keeps its place and its name: stored documents are read by position.
    ASSERT_EQ(view->fields.size(), complete.fields.size());
    for (std::size_t i = 0; i < complete.fields.size(); ++i) {
      EXPECT_EQ(view->fields[i].name, complete.fields[i].name);
      EXPECT_EQ(view->fields[i].field_id, i);
    }
  }
}

TEST(KeySchemaView, AHiddenFieldIsNoWildcardFieldNorReference) {
  const schema::Schema complete = make_schema(false);
  const auto view = key_schema_view(complete, projection_lists(std::nullopt, "title,ref"));
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->fields[0].index);
  EXPECT_FALSE(view->fields[3].reference.has_value());
  EXPECT_TRUE(view->fields[2].index);
  EXPECT_EQ(view->complete, nullptr);  // for the caller to set
}

// The view renders documents without its hidden fields, nested children included, the form of
// each parent kept; a parent left without children is no member at all.
TEST(KeySchemaView, RenderedDocumentsLeaveHiddenNestedFieldsOut) {
  const schema::Schema s = schema_of(true, [](schema::Schema&, auto& add) {
    add("title", schema::FieldType::String);
    add("meta.secret", schema::FieldType::String);
    add("meta.title", schema::FieldType::String);
    add("items.name", schema::FieldType::StringArray);
    add("items.code", schema::FieldType::StringArray);
    add("items.at", schema::FieldType::GeoPoint);
  });
  const auto doc = schema::TypedDocument::from_json(
      boost::json::parse(R"({"id":"1","title":"t","meta":{"secret":"s","title":"m"},)"
                         R"("items":{"name":["n"],"code":["c1","c2","c3"],"at":[1,2]}})"),
      s, 0);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  struct Case {
    std::optional<std::string> include, exclude;
    std::string json;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "meta.secret,items.code",
       R"({"id":"1","items":[{"at":[1.0,2.0],"name":"n"}],"meta":{"title":"m"},"title":"t"})"},
      {"id,meta.title", std::nullopt, R"({"id":"1","meta":{"title":"m"}})"},
      {std::nullopt, "meta.secret,meta.title,items", R"({"id":"1","title":"t"})"},
  };
  for (const auto& c : cases) {
    const auto view = key_schema_view(s, projection_lists(c.include, c.exclude));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(common::write_json(doc->to_json(*view)), c.json)
        << c.include.value_or("-") << " " << c.exclude.value_or("-");
  }
}

TEST(KeySchemaView, NothingHiddenGivesNoView) {
  const schema::Schema complete = make_schema(true);
  EXPECT_FALSE(key_schema_view(complete, projection_lists(std::nullopt, std::nullopt)));
  EXPECT_FALSE(key_schema_view(complete, projection_lists(std::nullopt, "nosuch,id")));
  EXPECT_FALSE(key_schema_view(complete, projection_lists("id,title,a,ref", std::nullopt)));
}

}  // namespace
}  // namespace halvex::search
