/*
 * Checks two steps that prepare JSON documents for a schema: flattening nested objects into dotted
 * keys, and inferring new fields from a batch of documents. Flattening is tested on single objects
 * and at its depth limit. Inference takes a prepared schema with pattern or object fields and
 * returns the fields to add, which are compared as a short "name:type" text. Both report a broken
 * limit as an error instead of a partial result.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "schema/schema.hpp"
#include "schema_fixture.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

TEST(Flatten, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An array that starts with an object is split into one column per key, as long as the array: in
  // "tags", k gives 1, null, null and j gives null, 2, null, so positions still line up and the
  // plain 3 counts as null in both. An array that starts with a plain value stays whole. An empty
  // object leaves no key behind, while an empty array and a null are kept.
  const Case cases[] = {
      {R"({"a":{"b":{"c":1}},"tags":[{"k":1},{"j":2},3]})",
       R"({"a.b.c":1,"tags.j":[null,2,null],"tags.k":[1,null,null]})"},
      {R"({"a":{},"b":1})", R"({"b":1})"},
      {R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})"},
      {R"({"a":[],"n":null,"s":"x"})", R"({"a":[],"n":null,"s":"x"})"},
      // A literal dotted key sorts after its parent and replaces the path reached through it.
      {R"({"a.b":2,"a":{"b":1}})", R"({"a.b":2})"},
      // Values inside arrays of objects are copied, not flattened further.
      {R"({"o":[{"x":{"y":1}}]})", R"({"o.x":[{"y":1}]})"},
      {R"({"o":{"p":[{"q":1},{"q":2}]}})", R"({"o.p.q":[1,2]})"},
  };
  for (const auto& c : cases) {
    auto out = flatten_nested_fields(json::parse(c.in).as_object());
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(json::value(*out), json::parse(c.out)) << c.in << " -> " << json::serialize(*out);
  }
}

TEST(Flatten, DepthLimit) {
  // Builds `depth` objects inside one another. The innermost counts as the first level, which is
  // why the loop starts at 1.
  auto nest = [](std::size_t depth) {
    json::object obj;
    obj["leaf"] = 1;
    for (std::size_t i = 1; i < depth; ++i) {
      json::object outer;
      outer["k"] = std::move(obj);
      obj = std::move(outer);
    }
    return obj;
  };
  EXPECT_TRUE(flatten_nested_fields(nest(kMaxJsonDepth)));
  auto deep = flatten_nested_fields(nest(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(deep.error().message, "Document nesting exceeds the maximum depth of 64.");
}

using testing::field;

std::vector<json::value> docs(std::initializer_list<const char*> texts) {
  std::vector<json::value> out;
  for (const char* t : texts) out.push_back(json::parse(t));
  return out;
}

// Joins the fields in the order they are returned, so a comparison also checks that order.
std::string describe(const std::vector<FieldDef>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.name + ":" + std::string(f.type.type_str());
  }
  return out;
}

TEST(InferAutoFields, Table) {
  struct Case {
    std::vector<FieldDef> schema;
    bool nested;
    std::vector<const char*> docs;
    const char* fields;
  };
  // A null says nothing about the type, so in the first case "x" is typed by the 2.5 of the second
  // document. Under ".*" the keys "id" and "language" are passed over, and so are values with no
  // usable type: empty or all-null arrays, nested arrays and objects. When documents disagree the
  // first one decides, so "new" stays int64 despite the later string. Within a document, fields
  // come in key order. Documents that are not objects are skipped and are not an error.
  const Case cases[] = {
      {{field(".*", FieldType::Auto)},
       false,
       {R"({"id":"1","x":null})", R"({"x":[null,2.5]})"},
       "x:float[]"},
      {{field(".*", FieldType::Auto)},
       false,
       {R"({"id":"1","language":"en","b":true,"i":5,"f":1.5,"s":"x","e":[],"o":{"a":1}})",
        R"({"ai":[null,1],"as":["x"],"ab":[false],"aa":[[1]],"ao":[{"a":1}],"an":[null]})"},
       "b:bool f:float i:int64 s:string ab:bool[] ai:int64[] as:string[]"},
      {{field("attr_.*", FieldType::Auto), field("exact", FieldType::Auto)},
       false,
       {R"({"attr_colour":"red","attr":"no","exact":1,"exactly":2})"},
       "attr_colour:string"},  // "exact" is already a field name
      {{field("known", FieldType::String), field(".*", FieldType::Auto)},
       false,
       {R"({"known":5,"new":1})", R"({"new":"later"})"},
       "new:int64"},
      {{field("address", FieldType::Object)},
       true,
       {R"({"address":{"city":"Oslo","zip":1},"other":{"x":1}})"},
       "address.city:string address.zip:int64"},
      {{field("items", FieldType::ObjectArray)},
       true,
       {R"({"items":[{"name":"p","qty":1},{"name":"q"}]})"},
       "items.name:string[] items.qty:int64[]"},
      {{field("title", FieldType::String)}, false, {R"({"x":1})"}, ""},
      {{field(".*", FieldType::Auto)}, false, {R"([1])", R"("x")"}, ""},
  };
  for (const auto& c : cases) {
    Schema s;
    s.fields = c.schema;
    s.enable_nested_fields = c.nested;
    s.prepare();
    std::vector<json::value> batch;
    for (const char* t : c.docs) batch.push_back(json::parse(t));
    auto added = infer_auto_fields(s, batch);
    ASSERT_TRUE(added);
    EXPECT_EQ(describe(*added), c.fields) << c.docs[0];
    for (const auto& f : *added) {
      // Inferred fields must be optional, since other documents may not have them.
      EXPECT_TRUE(f.optional && f.index && f.stem);
      EXPECT_FALSE(f.facet || f.sort || f.drop || f.embed || f.num_dim);
    }
  }
}

TEST(InferAutoFields, RefusesToPassTheFieldLimit) {
  Schema s;
  // 254 plain fields and the ".*" field make 255, as the pattern field counts too. One new field
  // reaches exactly 256 and passes; two would make 257 and the whole batch is refused.
  for (int i = 0; i < 254; ++i)
    s.fields.push_back(field("f" + std::to_string(i), FieldType::Int32));
  s.fields.push_back(field(".*", FieldType::Auto));
  s.prepare();
  auto ok = infer_auto_fields(s, docs({R"({"a":1})"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  auto refused = infer_auto_fields(s, docs({R"({"a":1,"b":2})"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Schema has 257 fields, exceeding the maximum of 256.");
}

}  // namespace
}  // namespace halvex::schema
