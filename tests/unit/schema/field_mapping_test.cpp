// FieldMapping: documents moved between the field positions of two schemas.
#include "schema/field_mapping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::schema {
namespace {

// Builds a field list from names and types alone. The vector dimension travels inside FieldType,
// and the other settings keep their defaults.
std::vector<FieldDef> fields(std::vector<std::pair<std::string, FieldType>> list) {
  std::vector<FieldDef> out;
  for (auto& [name, type] : list) {
    FieldDef f;
    f.name = name;
    f.type = type;
    out.push_back(f);
  }
  return out;
}

TEST(FieldMapping, MovesValuesByNameAndTypeAndDropsTheRest) {
  const auto from = fields({{"a", FieldType::String},
                            {"b", FieldType::Int32},
                            {"v", FieldType(FieldType::FloatArray, 2)}});
  // The ids are positions in `from`; the expected ids in the cases are positions in each case's
  // own target list.
  const TypedDocument doc{
      .id = "x", .field_ids = {0, 1, 2}, .values = {std::string("s"), 7, std::vector<float>{1, 2}}};
  const struct {
    const char* name;
    std::vector<FieldDef> to;
    std::vector<std::uint16_t> ids;
    std::vector<FieldValue> values;
    bool identity;
  } cases[] = {
      {"same list", from, {0, 1, 2}, {std::string("s"), 7, std::vector<float>{1, 2}}, true},
      {"a field added at the end",
       fields({{"a", FieldType::String},
               {"b", FieldType::Int32},
               {"v", FieldType(FieldType::FloatArray, 2)},
               {"c", FieldType::Bool}}),
       {0, 1, 2},
       {std::string("s"), 7, std::vector<float>{1, 2}},
       false},
      {"a field dropped",
       fields({{"b", FieldType::Int32}, {"v", FieldType(FieldType::FloatArray, 2)}}),
       {0, 1},
       {7, std::vector<float>{1, 2}},
       false},
      {"reordered",
       fields({{"b", FieldType::Int32}, {"a", FieldType::String}}),
       {0, 1},
       {7, std::string("s")},
       false},
      {"another type or dimension",
       fields({{"a", FieldType::Int64},
               {"b", FieldType::Int32},
               {"v", FieldType(FieldType::FloatArray, 3)}}),
       {1},
       {7},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldMapping mapping(from, c.to);
    // A field added at the end moves no value, yet the mapping is not an identity, because the two
    // lists differ.
    EXPECT_EQ(mapping.identity(), c.identity);
    // apply() changes the document in place, so each case works on its own copy.
    TypedDocument moved = doc;
    mapping.apply(moved);
    EXPECT_EQ(moved.id, "x");
    EXPECT_EQ(moved.field_ids, c.ids);
    EXPECT_EQ(moved.values, c.values);
  }
}

}  // namespace
}  // namespace halvex::schema
