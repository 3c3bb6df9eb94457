/*
 * Checks that a TypedDocument built from a stream of JSON events equals the one from_json builds
 * from the parsed value of the same text. One schema with a field of each covered type serves
 * nearly all the cases. Each text goes through a helper that runs both routes and compares their
 * results when the event route gives one. The tests then assert on that helper's return value
 * whether the event route was meant to give a document at all, so a text has to be listed under
 * the right outcome.
 */
#include <gtest/gtest.h>

#include "common/record_reader.hpp"
#include "schema/schema.hpp"
#include "schema_fixture.hpp"

namespace halvex::schema {
namespace {

using testing::field;

// One field of every type the shortcut reads, all optional but `t`.
Schema all_types() {
  // The third argument of field() makes the field optional. `t` goes without it, so a text that
  // lacks `t` or gives it as null is refused, while any other field may be left out.
  Schema s;
  s.fields = {field("t", FieldType::Text),
              field("s", FieldType::String, true),
              field("i", FieldType::Int32, true),
              field("l", FieldType::Int64, true),
              field("f", FieldType::Float64, true),
              field("b", FieldType::Bool, true),
              field("ss", FieldType::StringStar, true),
              field("sa", FieldType::StringArray, true),
              field("ia", FieldType::Int32Array, true),
              field("la", FieldType::Int64Array, true),
              field("fa", FieldType::FloatArray, true),
              field("ba", FieldType::BoolArray, true),
              field("o", FieldType::Object, true)};
  s.prepare();
  return s;
}

// The shortcut's answer for `text`, which must match from_json's document when it gives one.
std::optional<TypedDocument> through_events(const Schema& s, std::string_view text) {
  // The events and the value are parsed separately from the same text, so neither route sees the
  // other's intermediate form.
  auto events = common::JsonEvents::parse(text);
  EXPECT_TRUE(events.has_value()) << text;
  if (!events) return std::nullopt;
  auto fast = TypedDocument::from_events(events->events(), s);
  auto value = common::parse_json(text);
  auto slow = TypedDocument::from_json(*value, s, 0);
  // The comparison runs one way only. A missing `fast` passes here whatever from_json gave, so
  // each caller must assert the outcome it expects.
  if (fast) {
    EXPECT_TRUE(slow.has_value()) << text;
    if (slow) {
      EXPECT_EQ(*fast, *slow) << text;
    }
  }
  return fast;
}

TEST(TypedFromEvents, SameDocumentAsFromJson) {
  const Schema s = all_types();
  // Number cases sit on the edges of their types: -2147483648 is the lowest int32 and
  // 9223372036854775807 the highest int64, and a Float64 field takes the integers 3 and
  // 18446744073709551615. Repeated keys, null optional fields, null elements in some arrays and
  // unknown members are accepted too.
  const char* const accepted[] = {
      R"({"id":"a","t":"x"})",
      R"({"id":"a\"b\\c\u00e9","t":"line\nbreak"})",
      R"({"id":7,"t":"x"})",
      R"({"id":-7,"t":"x"})",
      R"({"id":18446744073709551615,"t":"x"})",
      R"({"id":1.5,"t":"x"})",
      R"({"id":1e300,"t":"x"})",
      R"({"t":"x","id":"a","id":"b"})",
      R"({"id":"a","t":"first","t":"second"})",
      R"({"id":"a","t":"x","s":null,"i":null})",
      R"({"id":"a","t":"x","i":-2147483648,"l":9223372036854775807,"f":3})",
      R"({"id":"a","t":"x","f":18446744073709551615,"b":false})",
      R"({"id":"a","t":"x","ss":"one","sa":["p",null,"q"],"ia":[1,null,-3]})",
      R"({"id":"a","t":"x","ss":["one",null],"la":[],"fa":[1,2.5,-3e2],"ba":[true,null,false]})",
      R"({"id":"a","t":"x","o":{"deep":[1,{"x":[2]}]},"extra":[[1],{"k":"v"}]})",
      R"({"id":"a","t":"x","language":"german"})",
      R"({"id":"a","t":"x","language":"nope","locale":"german"})",
      R"({"id":"a","t":"x","locale":"fr"})",
      R"({"id":"a","t":"x","language":null,"locale":"german"})",
      R"({"id":"a","t":"x","language":5})",
  };
  for (const char* text : accepted) {
    EXPECT_TRUE(through_events(s, text).has_value()) << text;
  }
}

// Wherever from_json refuses the document, the shortcut gives nothing (the caller then takes
// the error from from_json); also where it does not apply.
TEST(TypedFromEvents, NothingWhereFromJsonFailsOrTheShortcutStops) {
  const Schema s = all_types();
  // Several entries are one step from an accepted text: 2147483648 is one above the int32 maximum,
  // and 1.0 is refused for an int32 because it is written as a float. A null element, accepted in
  // `ia` and `ba`, is refused in `fa`. The last entry has a valid `t` followed by a bad one, so a
  // repeated key does not hide a later type error.
  const char* const refused[] = {
      R"(["id","a"])",
      R"("text")",
      R"({"t":"x"})",
      R"({"id":null,"t":"x"})",
      R"({"id":true,"t":"x"})",
      R"({"id":{"a":1},"t":"x"})",
      R"({"id":"a"})",
      R"({"id":"a","t":null})",
      R"({"id":"a","t":5})",
      R"({"id":"a","t":"x","i":2147483648})",
      R"({"id":"a","t":"x","i":1.0})",
      R"({"id":"a","t":"x","l":18446744073709551615})",
      R"({"id":"a","t":"x","f":"1"})",
      R"({"id":"a","t":"x","b":1})",
      R"({"id":"a","t":"x","ss":5})",
      R"({"id":"a","t":"x","sa":"p"})",
      R"({"id":"a","t":"x","sa":["p",["q"]]})",
      R"({"id":"a","t":"x","sa":["p",{"q":1}]})",
      R"({"id":"a","t":"x","ia":[1,2.5]})",
      R"({"id":"a","t":"x","fa":[1,null]})",
      R"({"id":"a","t":"x","ba":[true,0]})",
      R"({"id":"a","t":"x","t":7})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(through_events(s, text).has_value()) << text;
    // from_json is asked again directly, because the helper says nothing about it when the
    // shortcut gives no document.
    auto value = common::parse_json(text);
    EXPECT_FALSE(TypedDocument::from_json(*value, s, 0).has_value()) << text;
  }

  // Documents from_json accepts but the shortcut leaves to it.
  Schema nested = all_types();
  // all_types() has already prepared this schema, so prepare() runs again after the flag changes.
  // The text below is the first accepted one, which leaves the flag as the only difference.
  nested.enable_nested_fields = true;
  nested.prepare();
  EXPECT_FALSE(through_events(nested, R"({"id":"a","t":"x"})").has_value());
  Schema geo;
  geo.fields = {field("g", FieldType::GeoPoint)};
  geo.prepare();
  EXPECT_FALSE(through_events(geo, R"({"id":"a","g":[1,2]})").has_value());
  // The literal stops before the closing brace so that the loop can append `,"m0":0` to
  // `,"m69":69`. With `id` and `t` the object has 72 members, 70 of them unknown to the schema.
  std::string wide = R"({"id":"a","t":"x")";
  for (int i = 0; i < 70; ++i) wide += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  EXPECT_FALSE(through_events(s, wide).has_value());
}

}  // namespace
}  // namespace halvex::schema
