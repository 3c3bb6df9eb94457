/*
 * Checks how a collection's schema and counters become a JSON description, and what survives when
 * that description is read again. Collection schemas start as JSON text or are built in memory,
 * pass through summarize_schema(), and are written as text with a fixed member order; two tests
 * also compare that text with the Boost.JSON object form. Literal strings pin order and omissions,
 * expect_writers_agree() ties the two forms together, and a second read() shows what a round trip
 * keeps or drops. The remaining tests call the field, masking and null writers directly.
 */
#include "schema/schema_description.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/json_write.hpp"
#include "schema/schema_reader.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

// ASSERT_* needs a function returning void, so a failed read is recorded with EXPECT_TRUE and an
// empty Schema is returned. The test then carries on and may report follow-up mismatches. The
// streamed error() is evaluated only when the check fails.
Schema read(std::string_view text) {
  auto s = deserialize_schema_value(json::parse(text));
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : Schema{};
}

// Three different values make swapped members visible: the realtime output must show 3 documents,
// 1 tombstone and 99 as last compaction. The batch output has no overlay, although it is given the
// same stats.
const OverlayStats kOverlay{3, 1, 99};

// Both writers must agree on members, values and omissions; only key order differs.
void expect_writers_agree(const CollectionSummary& s) {
  // Boost.JSON compares objects by key and value without regard to order, so this catches a member
  // that one writer emits and the other omits, but not a change of order.
  EXPECT_EQ(json::parse(collection_summary_json(s)), json::value(collection_summary_to_json(s)));
}

TEST(SchemaDescription, BatchCollection) {
  Schema schema = read(R"({"name":"c","fields":[{"name":"t","type":"string"}],
      "default_language":"de","persistence_enabled":false,"curation_sets":["x"]})");
  CollectionSummary s = summarize_schema("c", schema, 10, 1700, kOverlay);
  // Language, persistence and curation sets differ from their defaults in the input yet are absent
  // here, so the description loses them: German comes back as English.
  EXPECT_EQ(collection_summary_json(s),
            R"({"name":"c","num_documents":10,"fields":[{"name":"t","type":"string","facet":false,)"
            R"("index":true,"optional":false,"sort":false,"stem":true}],)"
            R"("enable_nested_fields":false,"created_at":1700,"num_memory_shards":0})");
  expect_writers_agree(s);
  // Reading the description back gives Batch and the defaults of the members not written.
  Schema back = read(collection_summary_json(s));
  EXPECT_EQ(back.index_mode, IndexMode::Batch);
  EXPECT_EQ(back.default_language, Language::English);
  EXPECT_TRUE(back.persistence_enabled);
  EXPECT_FALSE(back.curation_sets);
  EXPECT_EQ(back.fields, schema.fields);
}

TEST(SchemaDescription, RealtimeCollection) {
  Schema schema = read(R"({"name":"r","fields":[],"index_mode":"realtime",
      "token_separators":["-","/"],"symbols_to_index":["\u00e9"],"default_sorting_field":"p",
      "metadata":{"z":{"b":1,"a":2},"a":null},"synonym_sets":["s1","s2"]})");
  CollectionSummary s = summarize_schema("r", schema, 4, 5, kOverlay);
  // Metadata comes out sorted at both levels, whatever the input order: z{b,a},a becomes a,z{a,b}.
  // A null inside metadata is kept as a value, unlike an unset member, which is left out.
  EXPECT_EQ(collection_summary_json(s),
            R"({"name":"r","num_documents":4,"fields":[],"default_sorting_field":"p",)"
            R"("enable_nested_fields":false,"token_separators":["-","/"],"symbols_to_index":["é"],)"
            R"("created_at":5,"num_memory_shards":0,"index_mode":"realtime",)"
            R"("metadata":{"a":null,"z":{"a":2,"b":1}},"synonym_sets":["s1","s2"],)"
            R"("overlay":{"num_documents":3,"num_tombstones":1,"last_compaction_at":99}})");
  expect_writers_agree(s);
  EXPECT_EQ(common::write_json(json::value(collection_summary_to_json(s))),
            R"({"created_at":5,"default_sorting_field":"p","enable_nested_fields":false,)"
            R"("fields":[],"index_mode":"realtime","metadata":{"a":null,"z":{"a":2,"b":1}},)"
            R"("name":"r","num_documents":4,"num_memory_shards":0,)"
            R"("overlay":{"last_compaction_at":99,"num_documents":3,"num_tombstones":1},)"
            R"("symbols_to_index":["é"],"synonym_sets":["s1","s2"],"token_separators":["-","/"]})");

  Schema back = read(collection_summary_json(s));
  EXPECT_EQ(back.index_mode, IndexMode::Realtime);
  EXPECT_EQ(back.token_separators, schema.token_separators);
  EXPECT_EQ(back.symbols_to_index, schema.symbols_to_index);
  EXPECT_EQ(back.metadata, schema.metadata);
  EXPECT_EQ(back.synonym_sets, schema.synonym_sets);
  EXPECT_EQ(back.default_sorting_field, "p");
}

TEST(SchemaDescription, FieldDefForms) {
  struct Case {
    const char* field;    // as read
    const char* written;  // as described
  };
  // The flags facet, index, optional, sort and stem are written even at their defaults, but drop
  // appears only when true: the first case reads drop:false and writes no drop. Members follow the
  // writer's order, not the input's.
  const Case cases[] = {
      {R"({"name":"v","type":"float[]","num_dim":384,"vec_dist":"l2","drop":false})",
       R"({"name":"v","type":"float[]","facet":false,"index":true,"optional":false,"sort":false,)"
       R"("stem":true,"num_dim":384,"vec_dist":"l2"})"},
      {R"({"name":"v","type":"float[]"})",
       R"({"name":"v","type":"float[]","facet":false,"index":true,"optional":false,"sort":false,)"
       R"("stem":true})"},
      {R"({"name":"d","type":"int32","drop":true,"locale":"fr","reference":"o.id",)"
       R"("stem_dictionary":"sd","facet":true,"sort":true,"index":false,"optional":true,"stem":false})",
       R"({"name":"d","type":"int32","facet":true,"index":false,"optional":true,"sort":true,)"
       R"("stem":false,"locale":"fr","reference":"o.id","drop":true,"stem_dictionary":"sd"})"},
      {R"({"name":"e","type":"float[]","num_dim":8,)"
       R"("embed":{"from":["t"],"model_config":{"model_name":"m"}}})",
       R"({"name":"e","type":"float[]","facet":false,"index":true,"optional":false,"sort":false,)"
       R"("stem":true,"num_dim":8,"embed":{"from":["t"],"model_config":{"model_name":"m"}}})"},
      {R"({"name":"e","type":"float[]",)"
       R"("embed":{"from":["t","u"],"model_config":{"model_name":"m","url":"http://x","api_key":"sk-secret123"}}})",
       R"({"name":"e","type":"float[]","facet":false,"index":true,"optional":false,"sort":false,)"
       R"("stem":true,"embed":{"from":["t","u"],"model_config":{"model_name":"m","url":"http://x",)"
       R"("api_key":"sk-s***"}}})"},
  };
  for (const auto& c : cases) {
    Schema schema = read(std::string(R"({"name":"c","fields":[)") + c.field + "]}");
    ASSERT_EQ(schema.fields.size(), 1u);
    schema.prepare();
    common::JsonWriter w;
    write_field_def(w, schema.fields[0]);
    EXPECT_EQ(w.take(), c.written) << c.field;
    EXPECT_EQ(json::parse(c.written), json::value(field_def_to_json(schema.fields[0])));
  }
}

TEST(SchemaDescription, TextFieldWritesStringAndReadsBackAsString) {
  Schema schema;
  schema.name = "c";
  FieldDef f;
  f.name = "body";
  f.type = FieldType::Text;
  schema.fields = {f};
  CollectionSummary s = summarize_schema("c", schema, 0, 0, kOverlay);
  Schema back = read(collection_summary_json(s));
  ASSERT_EQ(back.fields.size(), 1u);
  // Text and String share one written form, so a Text field set in memory comes back as String.
  EXPECT_EQ(back.fields[0].type, FieldType(FieldType::String));
}

TEST(SchemaDescription, MaskSecret) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Up to four characters are hidden entirely; a longer value keeps its first four, so abcde gives
  // abcd***. The count is in characters, not bytes: each é takes two bytes in UTF-8, and stopping
  // at byte four would keep two of them instead of four.
  const Case cases[] = {
      {"sk-secret123", "sk-s***"}, {"abcde", "abcd***"}, {"abcd", "***"}, {"", "***"},
      {"ééééé", "éééé***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in), c.out) << c.in;
}

TEST(SchemaDescription, MemberWritersNullForms) {
  json::object o;
  // An empty optional becomes an explicit null here, so a caller that wants the member left out
  // must skip the call.
  json_field_opt_string(o, "s", std::nullopt);
  json_field_opt_value(o, "v", std::nullopt);
  json_field_opt_string_list(o, "l", std::nullopt);
  json_field_u32(o, "n", 4294967295u);
  EXPECT_EQ(common::write_json(json::value(o)), R"({"l":null,"n":4294967295,"s":null,"v":null})");
}

}  // namespace
}  // namespace halvex::schema
