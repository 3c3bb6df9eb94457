/*
 * Checks how typed documents and field values are written as JSON and, for nested schemas, how
 * dotted field names are grouped back into objects. Documents are built by hand as pairs of field
 * position and value, rendered through to_json and write_json, and compared as exact text, so the
 * key order counts too. The last test goes the other way first: it parses JSON into a typed
 * document and expects rendering to give back the same text. The positions refer to the schema's
 * field list, and prepare() has to run before a schema is used.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "common/json_write.hpp"
#include "schema/schema.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

FieldDef field(std::string name, FieldType::Code type, bool optional = true) {
  FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.optional = optional;
  return f;
}

// Fills field_ids and values in step, since entry i of one belongs to entry i of the other. The
// numbers are positions in the schema's field list, so reordering a test's fields changes what its
// documents mean.
TypedDocument doc(std::string id, std::vector<std::pair<std::uint16_t, FieldValue>> values) {
  TypedDocument d;
  d.id = std::move(id);
  for (auto& [fid, v] : values) {
    d.field_ids.push_back(fid);
    d.values.push_back(std::move(v));
  }
  return d;
}

std::string render(const TypedDocument& d, const Schema& s) {
  return common::write_json(d.to_json(s));
}

TEST(DocumentJson, FlatValues) {
  Schema s;
  s.fields = {field("opt", FieldType::String)};
  s.prepare();
  EXPECT_EQ(render(doc("42", {}), s), R"({"id":"42"})");
  EXPECT_EQ(render(doc("42", {{0, FieldValue()}}), s), R"({"id":"42"})");  // Null is absent

  struct Case {
    FieldValue value;
    const char* json;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers are not
  // written by way of a double. JSON has no NaN or infinity, so they become null, inside lists as
  // well. 0.1f prints as 0.10000000149011612 because the float is widened to double before it is
  // written. In a byte list, which stands for booleans, 2 is neither true nor false and becomes
  // null.
  const Case cases[] = {
      {FieldValue(true), "true"},
      {FieldValue(std::int32_t{-5}), "-5"},
      {FieldValue(std::int64_t{9007199254740993}), "9007199254740993"},
      {FieldValue(1.5), "1.5"},
      {FieldValue(nan), "null"},
      {FieldValue(-inf), "null"},
      {FieldValue(std::string("x\"y")), R"("x\"y")"},
      {FieldValue(OptStringList{"a", std::nullopt}), R"(["a",null])"},
      {FieldValue(OptInt32List{std::nullopt, 2}), "[null,2]"},
      {FieldValue(OptInt64List{-1}), "[-1]"},
      {FieldValue(std::vector<float>{0.1f, std::numeric_limits<float>::infinity()}),
       "[0.10000000149011612,null]"},
      {FieldValue(LatLng{48.85, nan}), "[48.85,null]"},
      {FieldValue(std::vector<std::uint8_t>{1, 0, 2}), "[true,false,null]"},
      {FieldValue(std::vector<LatLng>{{1, 2}, {3.5, -4}}), "[[1.0,2.0],[3.5,-4.0]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::write_json(c.value.to_json()), c.json);
  }
}

TEST(DocumentJson, FieldNamedIdReplacesId) {
  Schema s;
  s.fields = {field("id", FieldType::Int64), field("b", FieldType::Bool)};
  s.prepare();
  // The document id is the string "7" but the field holds the integer 7; the output has the number
  // once, without quotes. The keys come out in name order, not field order.
  EXPECT_EQ(render(doc("7", {{0, FieldValue(std::int64_t{7})}, {1, FieldValue(false)}}), s),
            R"({"b":false,"id":7})");
}

TEST(DocumentJson, ElementToJson) {
  FieldValue strings(OptStringList{"a", std::nullopt});
  // An absent result and a JSON null are different answers here. A missing element and an index
  // past the end give no value, while a NaN element exists and gives null.
  EXPECT_EQ(strings.element_to_json(0), json::value("a"));
  EXPECT_FALSE(strings.element_to_json(1));
  EXPECT_FALSE(strings.element_to_json(2));
  FieldValue floats(std::vector<float>{std::nanf("")});
  EXPECT_EQ(floats.element_to_json(0), json::value(nullptr));
  // The byte 2 gives no value here, although to_json writes it as null within the whole list.
  EXPECT_FALSE(FieldValue(std::vector<std::uint8_t>{2}).element_to_json(0));
  // A single geopoint or number is not a list, so it has no element 0, even though a geopoint is
  // written as a JSON array.
  EXPECT_FALSE(FieldValue(LatLng{1, 2}).element_to_json(0));
  EXPECT_FALSE(FieldValue(std::int32_t{1}).element_to_json(0));
}

// Covers a plain field, an object parent "a", an array parent "items" and a name with two dots.
// The trailing numbers are the positions used by the documents below.
Schema nested_schema() {
  Schema s;
  s.enable_nested_fields = true;
  s.fields = {field("title", FieldType::String),            // 0
              field("a.b", FieldType::String),              // 1
              field("a.c", FieldType::Int32),               // 2
              field("items.name", FieldType::StringArray),  // 3
              field("items.qty", FieldType::Int64Array),    // 4
              field("items.at", FieldType::GeoPoint),       // 5
              field("x.y.z", FieldType::Bool)};             // 6
  s.prepare();
  return s;
}

TEST(DocumentJson, NestedRegrouping) {
  const Schema s = nested_schema();
  struct Case {
    TypedDocument doc;
    const char* json;
  };
  // An array parent is written even when empty, while an object parent without values is left out,
  // as "a" and "x" are in document 2. The array children set the number of items, and a null
  // element drops the key from its item: quantities 1 and null give the second item just its name.
  // Names are split at the first dot, so "x.y.z" becomes key "y.z" inside "x".
  const Case cases[] = {
      {doc("1", {{1, FieldValue(std::string("x"))}, {2, FieldValue(std::int32_t{1})}}),
       R"({"a":{"b":"x","c":1},"id":"1","items":[]})"},
      {doc("2", {{3, FieldValue(OptStringList{"p", "q"})},
                 {4, FieldValue(OptInt64List{1, std::nullopt})}}),
       R"({"id":"2","items":[{"name":"p","qty":1},{"name":"q"}]})"},
      {doc("3", {{0, FieldValue(std::string("t"))},
                 {4, FieldValue(OptInt64List{5})},
                 {5, FieldValue(LatLng{1, 2})},
                 {6, FieldValue(true)}}),
       R"({"id":"3","items":[{"at":[1.0,2.0],"qty":5}],"title":"t","x":{"y.z":true}})"},
      // A geopoint child alone does not give the array a length.
      {doc("4", {{5, FieldValue(LatLng{1, 2})}}), R"({"id":"4","items":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.doc, s), c.json) << c.doc.id;
}

TEST(DocumentJson, NestedRoundTrip) {
  const Schema s = nested_schema();
  // The texts must have their keys in name order and no spaces, because they are compared with the
  // output as text. In the second, the first item has no "qty"; the gap must keep its place so
  // that 2 goes back to the second item and not the first.
  const char* docs[] = {
      R"({"a":{"b":"x","c":1},"id":"1","items":[{"name":"p","qty":1},{"name":"q","qty":2}],"title":"t"})",
      R"({"id":"2","items":[{"name":"p"},{"name":"q","qty":2}]})",
  };
  for (const char* text : docs) {
    auto d = TypedDocument::from_json(json::parse(text), s, 0);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(render(*d, s), text);
  }
}

}  // namespace
}  // namespace halvex::schema
