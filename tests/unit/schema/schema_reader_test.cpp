/*
 * Pins what the schema reader accepts, the defaults it fills in and the exact wording of its
 * errors. The same rules are driven through three entrances: JSON text, an already parsed
 * Boost.JSON value, and a stored collection record that adds created_at. Small helpers reduce each
 * outcome to a string, <ok> or the error message, so that tables of input and expected message can
 * cover the cases. The entrances differ in a few places, such as overlong arrays and enum maps,
 * and those differences are part of what is checked.
 */
#include "schema/schema_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/json_write.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

// Bare messages from text (duplicate keys only survive in text).
constexpr common::ReadOptions kBareText{common::JsonSource::Text, false, false};

// The reader works on the raw text, so it sees repeated keys and can refuse them. With both flags
// off, the message has no path or position, and the tables can compare it exactly.
std::string text_error(std::string_view text) {
  auto s = read_schema_text(text, kBareText);
  return s ? "<ok>" : s.error().message;
}

// Parsing happens first, so the reader sees a finished tree. Text that is not valid JSON makes
// json::parse throw and never reaches the error branch.
std::string value_error(std::string_view text) {
  auto s = deserialize_schema_value(json::parse(text));
  return s ? "<ok>" : s.error().message;
}

// The record reader fills a caller's object through a cursor, so p exists only to receive the
// result and is dropped. A caller should use p only after checking the returned status.
std::string record_error(std::string_view text) {
  PersistedCollection p;
  auto st = common::read_json_text(
      text, kBareText, [&](common::JsonCursor& c) { return read_persisted_collection(c, p); });
  return st ? "<ok>" : st.error().message;
}

TEST(SchemaReader, Defaults) {
  auto s = read_schema_text(R"({"name":"c","fields":[{"name":"t","type":"string"}]})", kBareText);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->name, "c");
  EXPECT_FALSE(s->default_sorting_field);
  EXPECT_FALSE(s->enable_nested_fields);
  EXPECT_TRUE(s->symbols_to_index.empty());
  EXPECT_TRUE(s->token_separators.empty());
  EXPECT_EQ(s->default_language, Language::English);
  EXPECT_TRUE(s->persistence_enabled);
  EXPECT_EQ(s->index_mode, IndexMode::Batch);
  EXPECT_FALSE(s->metadata);
  EXPECT_FALSE(s->synonym_sets);
  EXPECT_FALSE(s->curation_sets);
  ASSERT_EQ(s->fields.size(), 1u);
  // The whole struct is compared with a default-constructed FieldDef, so a default that differs
  // between the reader and the struct fails here, including members not named in the test.
  FieldDef expected;
  expected.name = "t";
  expected.type = FieldType::String;
  EXPECT_EQ(s->fields[0], expected);
  // One field was read, yet the id map is still empty: reading alone does not fill it.
  EXPECT_TRUE(s->field_id_map.empty());
  EXPECT_FALSE(s->nested);
}

TEST(SchemaReader, SchemaMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Keys are case-sensitive and unknown ones are skipped even when repeated, so Name and a double
  // x pass while a second name is refused. In array form the reported number is the index of the
  // first element that is absent and has no default, not the array's length: two elements and
  // eleven both give 11, because the last of the twelve must be present even as null, while one
  // element gives 1 because fields is required.
  const Case cases[] = {
      {R"({"name":"c","fields":[]})", "<ok>"},
      {R"({})", "missing field `name`"},
      {R"({"fields":[]})", "missing field `name`"},
      {R"({"name":"c"})", "missing field `fields`"},
      {R"({"name":"c","name":"d","fields":[]})", "duplicate field `name`"},
      {R"({"name":"c","fields":[],"Name":1,"x":{},"x":[]})", "<ok>"},
      {R"({"name":5,"fields":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"c","fields":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"c","fields":[5]})", "invalid type: integer `5`, expected struct FieldDef"},
      {R"({"name":"c","fields":[],"enable_nested_fields":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"c","fields":[],"default_language":"German"})", "unknown language: German"},
      {R"({"name":"c","fields":[],"default_language":null})",
       "invalid type: null, expected a string"},
      {R"({"name":"c","fields":[],"index_mode":"Realtime"})",
       "unknown variant `Realtime`, expected `batch` or `realtime`"},
      {R"({"name":"c","fields":[],"index_mode":null})",
       "invalid type: null, expected string or map"},
      {R"({"name":"c","fields":[],"index_mode":{"batch":null,"realtime":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"c","fields":[],"index_mode":{"realtime":{}}})",
       "invalid type: map, expected unit"},
      {R"({"name":"c","fields":[],"token_separators":["-","ab"]})",
       "invalid value: string \"ab\", expected a character"},
      {R"({"name":"c","fields":[],"token_separators":[""]})",
       "invalid value: string \"\", expected a character"},
      {R"({"name":"c","fields":[],"symbols_to_index":[1]})",
       "invalid type: integer `1`, expected a character"},
      {R"({"name":"c","fields":[],"symbols_to_index":"-"})",
       "invalid type: string \"-\", expected a sequence"},
      {R"({"name":"c","fields":[],"synonym_sets":[null]})",
       "invalid type: null, expected a string"},
      {R"({"name":"c","fields":[],"curation_sets":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"(["c",[]])", "invalid length 11, expected struct Schema with 12 elements"},
      {R"(["c",[],null,false,[],[],"en",true,"batch",null,null])",
       "invalid length 11, expected struct Schema with 12 elements"},
      {R"(["c"])", "invalid length 1, expected struct Schema with 12 elements"},
      {R"(["c",[],null,false,[],[],"en",true,"batch",null,null,null])", "<ok>"},
      {R"("c")", "invalid type: string \"c\", expected struct Schema"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

TEST(SchemaReader, FieldDefMessages) {
  struct Case {
    const char* field;
    const char* message;
  };
  // Type and enum names must match exactly, with no trimming or case folding. num_dim must be
  // written as an integer from 0 to 65535: 65536 and -1 are out of range, and 384.0 is refused for
  // its form although its value is whole. The last row has 15 elements for 14 members; the text
  // reader stops after the 14th and reports the rest as trailing characters.
  const Case cases[] = {
      {R"({"name":"f","type":"String"})", "Unknown field type: `String`"},
      {R"({"name":"f","type":" string"})", "Unknown field type: ` string`"},
      {R"({"name":"f","type":"Text"})", "Unknown field type: `Text`"},
      {R"({"name":"f","type":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"f"})", "missing field `type`"},
      {R"({"type":"string"})", "missing field `name`"},
      {R"({"name":"f","type":"float[]","num_dim":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"f","type":"float[]","num_dim":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"f","type":"float[]","num_dim":384.0})",
       "invalid type: floating point `384.0`, expected u16"},
      {R"({"name":"f","type":"float[]","vec_dist":"L2"})",
       "unknown variant `L2`, expected one of `cosine`, `ip`, `l2`"},
      {R"({"name":"f","type":"string","facet":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"f","type":"string","embed":{"from":["a"]}})", "missing field `model_config`"},
      {R"({"name":"f","type":"string","embed":{"from":["a"],"model_config":{}}})",
       "missing field `model_name`"},
      {R"({"name":"f","type":"string","embed":5})",
       "invalid type: integer `5`, expected struct EmbedConfig"},
      {R"({"name":"f","type":"string","embed":{"from":[1],"model_config":{"model_name":"m"}}})",
       "invalid type: integer `1`, expected a string"},
      {R"(["f","string",false,true,false,false,true,null,null,null,null,false,null,null,1])",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    // The fragment is placed inside a valid schema, so the field is read the way a real request
    // reaches it and the only error left is the field's own.
    std::string text = std::string(R"({"name":"c","fields":[)") + c.field + "]}";
    EXPECT_EQ(text_error(text), c.message) << c.field;
  }
}

TEST(SchemaReader, FieldDefValues) {
  // A field array may stop after name and type, and the remaining members take their defaults.
  // This is looser than the schema's own array form, which needs its last element.
  auto s = deserialize_schema_value(json::parse(R"({"name":"c","fields":[
      ["t","string"],
      {"name":"v","type":"float[]","num_dim":384,"vec_dist":{"l2":null},"locale":"xx",
       "reference":"o.id","drop":true,"stem_dictionary":"d","facet":true,"index":false,
       "optional":true,"sort":true,"stem":false},
      {"name":"e","type":"float[]","num_dim":65535,"vec_dist":null,
       "embed":{"from":["t"],"model_config":{"model_name":"m","url":null}}}
    ]})"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->fields.size(), 3u);
  EXPECT_EQ(s->fields[0].name, "t");
  EXPECT_EQ(s->fields[0].type, FieldType(FieldType::String));
  const FieldDef& v = s->fields[1];
  // The dimension is held in num_dim; the type is expected with 0 as its second argument even
  // though num_dim is 384.
  EXPECT_EQ(v.type, FieldType(FieldType::FloatArray, 0));
  EXPECT_EQ(v.num_dim, 384);
  EXPECT_EQ(v.vec_dist, VecDist::L2);
  EXPECT_EQ(v.locale, "xx");
  EXPECT_EQ(v.reference, "o.id");
  EXPECT_TRUE(v.drop && v.facet && v.optional && v.sort);
  EXPECT_FALSE(v.index || v.stem);
  EXPECT_EQ(v.stem_dictionary, "d");
  const FieldDef& e = s->fields[2];
  EXPECT_EQ(e.num_dim, 65535);
  // An explicit null counts as unset for vec_dist, just as for the model's url, and gives an empty
  // optional rather than an error. The plain flags are stricter: facet:null is refused.
  EXPECT_FALSE(e.vec_dist);
  ASSERT_TRUE(e.embed);
  EXPECT_EQ(e.embed->from, std::vector<std::string>{"t"});
  EXPECT_EQ(e.embed->model_config, (EmbedModelConfig{"m", std::nullopt, std::nullopt}));
}

TEST(SchemaReader, SchemaValues) {
  auto s = deserialize_schema_value(json::parse(R"({"name":"c","fields":[],
      "default_sorting_field":"p","enable_nested_fields":true,
      "symbols_to_index":["+","\u00e9","\ud83d\ude00"],"token_separators":["-","/","-"],
      "default_language":"de","persistence_enabled":false,"index_mode":"realtime",
      "metadata":{"z":1,"a":[1.5,-2,18446744073709551615]},"synonym_sets":["s"],
      "curation_sets":null})"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->default_sorting_field, "p");
  EXPECT_TRUE(s->enable_nested_fields);
  EXPECT_EQ(s->symbols_to_index, (std::vector<char32_t>{U'+', U'\u00e9', U'\U0001F600'}));
  // Order and repeats are kept, so the second hyphen stays in the list.
  EXPECT_EQ(s->token_separators, (std::vector<char32_t>{U'-', U'/', U'-'}));
  EXPECT_EQ(s->default_language, Language::German);
  EXPECT_FALSE(s->persistence_enabled);
  EXPECT_EQ(s->index_mode, IndexMode::Realtime);
  ASSERT_TRUE(s->metadata);
  // 18446744073709551615 is the largest unsigned 64-bit value. It must stay an integer, since a
  // double would round it to 18446744073709551616.
  EXPECT_EQ(common::write_json(*s->metadata), R"({"a":[1.5,-2,18446744073709551615],"z":1})");
  EXPECT_EQ(s->synonym_sets, std::vector<std::string>{"s"});
  EXPECT_FALSE(s->curation_sets);

  // The long language name and the map form of an enum, a single key with a null value, are equal
  // to the short forms. The match stays exact: german passes, German does not.
  auto g = deserialize_schema_value(json::parse(
      R"({"name":"c","fields":[],"default_language":"german","index_mode":{"realtime":null}})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->default_language, Language::German);
  EXPECT_EQ(g->index_mode, IndexMode::Realtime);
}

TEST(SchemaReader, MetadataKeepsLastOfRepeatedKeys) {
  auto s = read_schema_text(
      R"({"name":"c","fields":[],"metadata":{"b":{"y":1,"x":2},"a":1,"a":2}})", kBareText);
  ASSERT_TRUE(s) << s.error().message;
  // Inside metadata a repeated key is not an error and the later value wins, so a ends as 2. Only
  // the schema's own members are checked for duplicates.
  EXPECT_EQ(common::write_json(*s->metadata), R"({"a":2,"b":{"x":2,"y":1}})");
  auto none = read_schema_text(R"({"name":"c","fields":[],"metadata":null})", kBareText);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->metadata);
}

TEST(SchemaReader, ValueInputLengths) {
  // A parsed tree gives the same length message as text for a short schema array. For a field
  // array that is too long the wording differs: the whole array is known, so its 15 elements can
  // be counted instead of ending in trailing characters.
  EXPECT_EQ(value_error(R"(["c",[]])"),
            "invalid length 11, expected struct Schema with 12 elements");
  EXPECT_EQ(
      value_error(
          R"({"name":"c","fields":[["f","string",false,true,false,false,true,null,null,null,null,false,null,null,1]]})"),
      "invalid length 15, expected fewer elements in array");
  EXPECT_EQ(value_error(R"({"name":"c","fields":[],"index_mode":{"realtime":{}}})"),
            "invalid type: map, expected unit");
  EXPECT_EQ(value_error("5"), "invalid type: integer `5`, expected struct Schema");
  EXPECT_EQ(value_error(R"("c")"), "invalid type: string \"c\", expected struct Schema");
  EXPECT_EQ(value_error(R"({"name":"c"})"), "missing field `fields`");
}

TEST(PersistedCollection, Records) {
  struct Case {
    const char* text;
    const char* message;
  };
  // created_at is required and must be an unsigned integer, and extra members are skipped whatever
  // their shape. The record must be an object, whereas a bare schema may also be an array. The
  // duplicate name in the eighth row shows that schema members sitting beside created_at keep the
  // schema's own checks.
  const Case cases[] = {
      {R"({"name":"c","fields":[],"created_at":5,"extra":[1,{}]})", "<ok>"},
      {R"({"name":"c","fields":[]})", "missing field `created_at`"},
      {R"({"name":"c","fields":[],"created_at":1,"created_at":2})", "duplicate field `created_at`"},
      {R"({"name":"c","fields":[],"created_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"c","fields":[],"created_at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"created_at":1,"fields":[]})", "missing field `name`"},
      {R"({"created_at":1,"name":"c"})", "missing field `fields`"},
      {R"({"created_at":1,"name":"c","fields":[],"name":"d"})", "duplicate field `name`"},
      // Stored records accept {} as an enum unit.
      {R"({"created_at":1,"name":"c","fields":[],"index_mode":{"realtime":{}}})", "<ok>"},
      {R"({"created_at":1,"name":"c","fields":[["f","string",false,true,false,false,true,null,null,null,null,false,null,null,1]]})",
       "invalid length 15, expected 14 elements in sequence"},
      {R"([1])", "invalid type: sequence, expected struct PersistedCollection"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_error(c.text), c.message) << c.text;

  // The parsed-value entrance must split the flat record the same way: created_at goes to the
  // record, everything else to the nested schema.
  auto p = deserialize_persisted_collection(json::parse(
      R"({"created_at":1700000000,"name":"c","fields":[{"name":"t","type":"string"}],"index_mode":"realtime"})"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->created_at, 1700000000u);
  EXPECT_EQ(p->schema.name, "c");
  EXPECT_EQ(p->schema.index_mode, IndexMode::Realtime);
  ASSERT_EQ(p->schema.fields.size(), 1u);
}

TEST(SchemaReader, RequestTextCarriesPathAndPosition) {
  auto s = read_schema_text("{\"name\":\"c\",\n\"fields\":[{\"name\":\"f\",\"type\":\"x\"}]}");
  ASSERT_FALSE(s);
  // Column 32 is the closing quote of "x": counting from 1 on the second line, 29 characters come
  // before its opening quote. The default options add the position but no path.
  EXPECT_EQ(s.error().message, "Unknown field type: `x` at line 2 column 32");
  // kRequestText puts the path in front as well, with a zero-based index for the array element.
  auto with_path = read_schema_text(
      "{\"name\":\"c\",\n\"fields\":[{\"name\":\"f\",\"type\":\"x\"}]}", common::kRequestText);
  ASSERT_FALSE(with_path);
  EXPECT_EQ(with_path.error().message,
            "fields[0].type: Unknown field type: `x` at line 2 column 32");
}

}  // namespace
}  // namespace halvex::schema
