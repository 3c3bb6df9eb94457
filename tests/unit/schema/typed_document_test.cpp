/*
 * Checks the conversion of a JSON document into typed values under a prepared schema. The helpers
 * build a schema, call prepare(), parse a document and pass both to TypedDocument::from_json(),
 * which yields either an id, a language and parallel lists of field ids and values, or a
 * BadRequest error. Tables then cover ids, coordinate bounds, language choice, refused values and
 * accepted values. The last tests look at which fields are skipped or required, and at dotted
 * names that reach into nested objects.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "schema/schema.hpp"
#include "schema_fixture.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

using testing::field;

// prepare() comes after the fields are in place, since it works on the schema as it stands at that
// moment. The default name n matches the key used in the table documents and in their expected
// messages.
Schema one_field(FieldType::Code type, std::string name = "n") {
  Schema s;
  s.fields = {field(std::move(name), type)};
  s.prepare();
  return s;
}

// The document number is fixed at 0 because these tests do not look at it; json::parse throws on
// malformed text, so the errors returned here come from the conversion itself.
Result<TypedDocument> convert(const Schema& s, std::string_view text) {
  return TypedDocument::from_json(json::parse(text), s, 0);
}

std::string error_of(const Schema& s, std::string_view text) {
  auto d = convert(s, text);
  if (d) return "<ok>";
  // Each refused document passing through here is also checked for its error kind, so the tables
  // need only list messages.
  EXPECT_EQ(d.error().kind, ErrorKind::BadRequest);
  return d.error().message;
}

TEST(TypedDocument, IdAndShapeErrors) {
  Schema s = one_field(FieldType::String);
  // With the field optional, documents holding nothing but an id can succeed. The flag is changed
  // after prepare() and still takes effect, so conversion does not depend on a copy made earlier.
  s.fields[0].optional = true;
  struct Case {
    const char* doc;
    const char* id_or_error;
    bool ok;
  };
  // A numeric id is turned into text, including 1.5 and the largest unsigned 64-bit value, while
  // booleans, null and arrays are refused. An empty string has its own message, separate from a
  // missing id.
  const Case cases[] = {
      {R"({"id":"abc"})", "abc", true},
      {R"({"id":""})", "Document id cannot be empty", false},
      {R"({"id":7})", "7", true},
      {R"({"id":-7})", "-7", true},
      {R"({"id":18446744073709551615})", "18446744073709551615", true},
      {R"({"id":1.5})", "1.5", true},
      {R"({"id":true})", "Missing or invalid 'id' field", false},
      {R"({"id":null})", "Missing or invalid 'id' field", false},
      {R"({"id":["a"]})", "Missing or invalid 'id' field", false},
      {R"({})", "Missing or invalid 'id' field", false},
      {R"(["id"])", "Expected JSON object", false},
      {R"("x")", "Expected JSON object", false},
  };
  for (const auto& c : cases) {
    auto d = convert(s, c.doc);
    if (c.ok) {
      ASSERT_TRUE(d) << c.doc << ": " << d.error().message;
      EXPECT_EQ(d->id, c.id_or_error) << c.doc;
    } else {
      ASSERT_FALSE(d) << c.doc;
      EXPECT_EQ(d.error().message, c.id_or_error) << c.doc;
    }
  }
  // The id is checked before required fields.
  s.fields[0].optional = false;
  // This document lacks both the id and the now required field n, so the message shows which check
  // runs first.
  EXPECT_EQ(error_of(s, R"({"x":1})"), "Missing or invalid 'id' field");
  EXPECT_EQ(error_of(s, R"({"id":""})"), "Document id cannot be empty");
}

// Coordinates a geopoint cannot hold are refused as the binary import refuses them.
TEST(TypedDocument, GeopointsOutOfRange) {
  Schema s;
  s.fields = {field("loc", FieldType::GeoPoint), field("spots", FieldType::GeoPointArray)};
  // Leaving spots optional lets the rows that test only loc omit it.
  s.fields[1].optional = true;
  s.prepare();
  // The limits are inclusive: 90 and 180 pass, 90.5 and -181 do not. Pairs are read as latitude
  // then longitude, so [90,180] would fail if swapped. One bad point in a list refuses the
  // document, even after a good one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","loc":[90,180]})", "<ok>"},
      {R"({"id":"a","loc":[-90,-180],"spots":[[1,2],[-90,180]]})", "<ok>"},
      {R"({"id":"a","loc":[90.5,0]})", "Field 'loc': latitude 90.5 is outside [-90, 90]"},
      {R"({"id":"a","loc":{"lat":0,"lng":-181}})",
       "Field 'loc': longitude -181 is outside [-180, 180]"},
      {R"({"id":"a","loc":[0,0],"spots":[[0,0],[100,0]]})",
       "Field 'spots': latitude 100 is outside [-90, 90]"},
  };
  for (const auto& [doc, expected] : cases) EXPECT_EQ(error_of(s, doc), expected) << doc;
}

TEST(TypedDocument, Language) {
  Schema s;
  s.default_language = Language::German;  // not consulted
  s.prepare();
  struct Case {
    const char* doc;
    Language lang;
  };
  // A language member decides alone once present: the number 5 or an unknown name gives English,
  // and locale is not tried even when it is valid. locale counts only when language is absent.
  // Names are case-sensitive, so FR also ends as English, and none of these cases is an error.
  const Case cases[] = {
      {R"({"id":"1"})", Language::English},
      {R"({"id":"1","language":"fr"})", Language::French},
      {R"({"id":"1","language":"swedish"})", Language::Swedish},
      {R"({"id":"1","locale":"fr"})", Language::French},
      {R"({"id":"1","language":5,"locale":"fr"})", Language::English},
      {R"({"id":"1","language":"klingon","locale":"fr"})", Language::English},
      {R"({"id":"1","language":"FR"})", Language::English},
  };
  for (const auto& c : cases) {
    auto d = convert(s, c.doc);
    ASSERT_TRUE(d) << c.doc;
    EXPECT_EQ(d->language, c.lang) << c.doc;
  }
}

TEST(TypedDocument, ConversionErrors) {
  struct Case {
    FieldType::Code type;
    // This is pasted into the document as raw JSON, so a string value needs its own quotes: "3" in
    // quotes tests a string, 3.0 a number.
    const char* value;
    const char* error;
  };
  // Integers must be written as integers and fit the type: 3.0 and 1e3 are refused although whole,
  // and 2147483648 is one above the int32 maximum. String, integer and bool arrays allow null
  // elements but float arrays do not, and -1e39 is refused because a float ends near 3.4e38. A
  // single geopoint may be a pair or an object, while elements of a geopoint list must be pairs.
  const Case cases[] = {
      {FieldType::String, "5", "Field 'n': expected string, got number"},
      {FieldType::Text, "{}", "Field 'n': expected string, got object"},
      {FieldType::Int32, "3.0", "Field 'n': expected int32, got number"},
      {FieldType::Int32, "\"3\"", "Field 'n': expected int32, got string"},
      {FieldType::Int32, "2147483648", "Field 'n': expected int32, got number"},
      {FieldType::Int32, "-2147483649", "Field 'n': expected int32, got number"},
      {FieldType::Int32, "true", "Field 'n': expected int32, got bool"},
      {FieldType::Int64, "9223372036854775808", "Field 'n': expected int64, got number"},
      {FieldType::Int64, "1e3", "Field 'n': expected int64, got number"},
      {FieldType::Int64, "[1]", "Field 'n': expected int64, got array"},
      {FieldType::Float64, "\"1.5\"", "Field 'n': expected float, got string"},
      {FieldType::Bool, "1", "Field 'n': expected bool, got number"},
      {FieldType::StringArray, "\"a\"", "Field 'n': expected array, got string"},
      {FieldType::StringArray, "[\"a\",1]", "Field 'n': expected string or null in array"},
      {FieldType::StringStar, "5", "Field 'n': expected array, got number"},
      {FieldType::StringStar, "[[]]", "Field 'n': expected string or null in array"},
      {FieldType::Int32Array, "[1,2.5]", "Field 'n': expected int or null in array"},
      {FieldType::Int32Array, "[2147483648]", "Field 'n': expected int or null in array"},
      {FieldType::Int64Array, "[\"1\"]", "Field 'n': expected int or null in array"},
      {FieldType::Int64Array, "7", "Field 'n': expected array, got number"},
      {FieldType::FloatArray, "[1,null]", "Field 'n': expected float in array"},
      {FieldType::FloatArray, "[1,-1e39]", "Field 'n': expected float in array"},
      {FieldType::BoolArray, "[true,0]", "Field 'n': expected bool or null in array"},
      {FieldType::GeoPoint, "[48.85]", "Field 'n': expected [lat, lng] or {lat, lng}, got array"},
      {FieldType::GeoPoint, "[1,2,3]", "Field 'n': expected [lat, lng] or {lat, lng}, got array"},
      {FieldType::GeoPoint, "\"48,2\"", "Field 'n': expected [lat, lng] or {lat, lng}, got string"},
      {FieldType::GeoPoint, "[\"a\",2]", "Field 'n': expected float for lat"},
      {FieldType::GeoPoint, "[1,null]", "Field 'n': expected float for lng"},
      {FieldType::GeoPoint, R"({"lng":2})", "Field 'n': expected 'lat' float in geopoint"},
      {FieldType::GeoPoint, R"({"lat":1,"lng":"2"})",
       "Field 'n': expected 'lng' float in geopoint"},
      {FieldType::GeoPointArray, "[[1,2],{\"lat\":1,\"lng\":2}]",
       "Field 'n': expected [lat, lng] pair in geopoint[]"},
      {FieldType::GeoPointArray, "[[1,2],null]",
       "Field 'n': expected [lat, lng] pair in geopoint[]"},
      {FieldType::GeoPointArray, "[[true,2]]", "Field 'n': invalid lat"},
      {FieldType::GeoPointArray, "[[1,\"x\"]]", "Field 'n': invalid lng"},
      {FieldType::GeoPointArray, "[1,2]", "Field 'n': expected [lat, lng] pair in geopoint[]"},
  };
  for (const auto& c : cases) {
    Schema s = one_field(c.type);
    std::string doc = std::string(R"({"id":"1","n":)") + c.value + "}";
    EXPECT_EQ(error_of(s, doc), c.error) << doc;
  }
}

TEST(TypedDocument, ConvertedValues) {
  struct Case {
    FieldType::Code type;
    const char* value;
    FieldValue expected;
  };
  // Bool arrays hold one byte per element with 2 standing for null, so [true,null,false] becomes
  // 1, 2, 0. StringStar wraps a lone string into a list of one. An empty string or array is a real
  // value, not a missing one. Integers are accepted for Float64, where 18446744073709551615 rounds
  // to the nearest double, and unknown geopoint members such as alt are ignored.
  const Case cases[] = {
      {FieldType::String, "\"x\"", FieldValue(std::string("x"))},
      {FieldType::Text, "\"\"", FieldValue(std::string())},
      {FieldType::Int32, "-2147483648", FieldValue(std::int32_t{-2147483647 - 1})},
      {FieldType::Int64, "-9223372036854775808",
       FieldValue(std::int64_t{std::numeric_limits<std::int64_t>::min()})},
      {FieldType::Float64, "3", FieldValue(3.0)},
      {FieldType::Float64, "18446744073709551615", FieldValue(18446744073709551615.0)},
      {FieldType::Bool, "false", FieldValue(false)},
      {FieldType::StringArray, "[]", FieldValue(OptStringList{})},
      {FieldType::StringStar, "\"solo\"", FieldValue(OptStringList{"solo"})},
      {FieldType::StringStar, "[\"a\",null]", FieldValue(OptStringList{"a", std::nullopt})},
      {FieldType::Int32Array, "[1,null,-3]", FieldValue(OptInt32List{1, std::nullopt, -3})},
      {FieldType::Int64Array, "[9223372036854775807]",
       FieldValue(OptInt64List{std::numeric_limits<std::int64_t>::max()})},
      {FieldType::FloatArray, "[1,0.1]", FieldValue(std::vector<float>{1.0f, 0.1f})},
      {FieldType::BoolArray, "[true,null,false]", FieldValue(std::vector<std::uint8_t>{1, 2, 0})},
      {FieldType::GeoPoint, "[48.85,2.35]", FieldValue(LatLng{48.85, 2.35})},
      {FieldType::GeoPoint, R"({"lat":48.85,"lng":2,"alt":9})", FieldValue(LatLng{48.85, 2.0})},
      {FieldType::GeoPoint, "[-90,180]", FieldValue(LatLng{-90, 180})},
      {FieldType::GeoPointArray, "[[1,2],[3,4.5]]",
       FieldValue(std::vector<LatLng>{{1, 2}, {3, 4.5}})},
  };
  for (const auto& c : cases) {
    Schema s = one_field(c.type);
    std::string doc = std::string(R"({"id":"1","n":)") + c.value + "}";
    auto d = convert(s, doc);
    ASSERT_TRUE(d) << doc << ": " << d.error().message;
    // Fatal, because values[0] is read below and would be out of bounds on an empty list.
    ASSERT_EQ(d->values.size(), 1u) << doc;
    EXPECT_EQ(d->field_ids, std::vector<std::uint16_t>{0});
    EXPECT_EQ(d->values[0], c.expected) << doc;
  }
}

TEST(TypedDocument, MissingAndSkippedFields) {
  Schema s;
  s.fields = {field("req", FieldType::String), field("opt", FieldType::Int32, true),
              field("obj", FieldType::Object), field("emb", FieldType::FloatArray),
              field("last", FieldType::Bool, true)};
  // The field emb is not optional, but its embed settings exempt it from the missing-field check:
  // the document below has no emb and still converts.
  s.fields[3].embed = EmbedConfig{{"req"}, {"m", std::nullopt, std::nullopt}};
  s.prepare();

  EXPECT_EQ(error_of(s, R"({"id":"1"})"), "Required field 'req' is missing");
  // A null at the top level counts as absent, so a required field fails and an optional one is
  // skipped.
  EXPECT_EQ(error_of(s, R"({"id":"1","req":null})"), "Required field 'req' is missing");

  auto d = convert(s, R"({"id":"1","req":"r","opt":null,"obj":{"a":1},"last":true,"extra":1})");
  ASSERT_TRUE(d) << d.error().message;
  // Ids are positions in the schema, and values holds entries only for converted fields: opt is
  // null, obj has the Object type and emb is absent, leaving 0 and 4. Index values by position in
  // field_ids, not by field id: values[1] belongs to field 4.
  EXPECT_EQ(d->field_ids, (std::vector<std::uint16_t>{0, 4}));
  EXPECT_EQ(d->values[1], FieldValue(true));

  // The first failing field in schema order decides the message.
  EXPECT_EQ(error_of(s, R"({"id":"1","req":1,"last":3})"),
            "Field 'req': expected string, got number");
}

TEST(TypedDocument, DocNumberAndNestedLookup) {
  Schema s;
  s.enable_nested_fields = true;
  // A dotted name is followed through objects, and through arrays of objects it gathers one entry
  // per element.
  s.fields = {field("address.city", FieldType::String), field("tags.k", FieldType::Int64Array)};
  s.prepare();
  auto d = TypedDocument::from_json(
      json::parse(R"({"id":"9","address":{"city":"Oslo"},"tags":[{"k":1},{"j":2}]})"), s, 17);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->doc_number, 17u);
  EXPECT_EQ(d->values[0], FieldValue(std::string("Oslo")));
  // The second tag has no k and gives an empty entry instead of being dropped, so the list stays
  // in step with the array's elements.
  EXPECT_EQ(d->values[1], FieldValue(OptInt64List{1, std::nullopt}));
}

}  // namespace
}  // namespace halvex::schema
