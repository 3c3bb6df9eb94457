/*
 * Checks the tables that Schema::prepare() derives from the field list: ids by name, geopoint
 * names, vector dimensions and the grouping of dotted names under their parents. Each test fills
 * in the fields, calls prepare() and then reads the tables. They do not follow later edits by
 * themselves, so prepare() has to run again after a change to the fields or to the nested setting.
 */
#include <gtest/gtest.h>

#include "schema/schema.hpp"
#include "schema_fixture.hpp"

namespace halvex::schema {
namespace {

using testing::field;

TEST(RuntimeSchema, FieldIdsAndLookup) {
  Schema s;
  s.fields = {field("title", FieldType::String),
              field("price", FieldType::Float64),
              field("x", FieldType::Int32),
              field("loc", FieldType::GeoPoint),
              field("locs", FieldType::GeoPointArray),
              field("x", FieldType::Int64)};
  s.prepare();
  EXPECT_EQ(s.field_id("title"), 0);
  EXPECT_EQ(s.field_id("price"), 1);
  EXPECT_FALSE(s.field_id("Price"));
  // A repeated name maps to its last field; each FieldDef keeps its own id.
  EXPECT_EQ(s.field_id("x"), 5);
  EXPECT_EQ(s.fields[2].field_id, 2);
  EXPECT_EQ(s.fields[5].field_id, 5);
  // Just single geopoints are listed; the geopoint array "locs" is not.
  EXPECT_EQ(s.geo_fields, std::vector<std::string>{"loc"});
  EXPECT_FALSE(s.nested);

  // prepare() again after a change replaces the tables whole.
  s.fields.erase(s.fields.begin());
  s.prepare();
  EXPECT_FALSE(s.field_id("title"));
  // Ids are positions, so removing "title" moves "price" from 1 to 0. Ids kept from before the
  // change no longer fit.
  EXPECT_EQ(s.field_id("price"), 0);
}

TEST(RuntimeSchema, VectorDimensionFromNumDim) {
  Schema s;
  s.fields = {field("v", FieldType::FloatArray), field("tags", FieldType::StringArray),
              field("w", FieldType::FloatArray)};
  // num_dim is copied into the type of a float array alone: the 12 on a string array is ignored,
  // and a float array without num_dim keeps dimension 0.
  s.fields[0].num_dim = 384;
  s.fields[1].num_dim = 12;
  s.prepare();
  EXPECT_EQ(s.fields[0].type, FieldType(FieldType::FloatArray, 384));
  EXPECT_EQ(s.fields[1].type, FieldType(FieldType::StringArray));
  EXPECT_EQ(s.fields[2].type.dim, 0);
}

TEST(RuntimeSchema, NestedTables) {
  Schema s;
  s.enable_nested_fields = true;
  s.fields = {field("id_label", FieldType::String), field("a.b", FieldType::String),
              field("a.c.d", FieldType::Int32), field("b.x", FieldType::StringArray),
              field("a.loc", FieldType::GeoPoint)};
  s.prepare();
  ASSERT_TRUE(s.nested);
  EXPECT_EQ(s.nested->top_level_fields, std::vector<std::uint16_t>{0});
  ASSERT_EQ(s.nested->nested_paths.size(), 2u);
  const NestedPath& a = s.nested->nested_paths[0];
  EXPECT_EQ(a.parent, "a");
  // Each child holds its field id and the name after the first dot, so "a.c.d" becomes "c.d" under
  // "a".
  EXPECT_EQ(a.children, (std::vector<NestedChild>{{1, "b"}, {2, "c.d"}, {4, "loc"}}));
  // This is a position in `children`, not a field id: "loc" is the third child, position 2, while
  // its field id is 4.
  EXPECT_EQ(a.geo_children, std::vector<std::uint16_t>{2});
  EXPECT_FALSE(a.all_arrays);
  const NestedPath& b = s.nested->nested_paths[1];
  EXPECT_EQ(b.parent, "b");
  EXPECT_EQ(b.children, (std::vector<NestedChild>{{3, "x"}}));
  EXPECT_TRUE(b.all_arrays);
}

TEST(RuntimeSchema, AllArrays) {
  struct Case {
    std::vector<FieldType::Code> children;
    bool all_arrays;
  };
  // A parent counts as an array of objects when it has at least one array child and nothing that
  // rules it out. A geopoint is neutral: it does not spoil a string array beside it, but it is not
  // enough alone. Plain values, bool arrays, "string*" and geopoint arrays rule it out.
  const Case cases[] = {
      {{FieldType::StringArray, FieldType::GeoPoint}, true},
      {{FieldType::GeoPoint}, false},
      {{FieldType::StringArray, FieldType::Int64}, false},
      {{FieldType::StringArray, FieldType::BoolArray}, false},
      {{FieldType::Int32Array, FieldType::Int64Array, FieldType::FloatArray}, true},
      {{FieldType::StringStar}, false},
      {{FieldType::GeoPointArray}, false},
  };
  for (const auto& c : cases) {
    Schema s;
    s.enable_nested_fields = true;
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      s.fields.push_back(field("p.c" + std::to_string(i), c.children[i]));
    }
    s.prepare();
    ASSERT_EQ(s.nested->nested_paths.size(), 1u);
    EXPECT_EQ(s.nested->nested_paths[0].all_arrays, c.all_arrays) << c.children.size();
  }
}

TEST(RuntimeSchema, NestedOffIgnoresDots) {
  Schema s;
  s.fields = {field("a.b", FieldType::String)};
  s.prepare();
  EXPECT_FALSE(s.nested);
  EXPECT_EQ(s.field_id("a.b"), 0);
  s.enable_nested_fields = true;
  s.prepare();
  ASSERT_TRUE(s.nested);
  // Turning the setting off and preparing again must clear the table from the earlier call, or
  // documents would still be grouped.
  s.enable_nested_fields = false;
  s.prepare();
  EXPECT_FALSE(s.nested);
}

}  // namespace
}  // namespace halvex::schema
