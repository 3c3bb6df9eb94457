// The overlay store's field layout record: round trip and records that do not read.
#include "persistence/overlay_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::persistence {
namespace {

// Checks that a list of fields survives encoding to a byte record and decoding, and that a record
// which does not read gives an InvalidData error naming the byte where it failed. Both tests fix
// the exact layout, since records written to disk have to stay readable. This helper builds the
// fields, leaving the id unset.
schema::FieldDef field(std::string name, schema::FieldType type) {
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

TEST(OverlayLayout, RoundTripsNamesTypesAndDimensions) {
  const std::vector<schema::FieldDef> fields = {
      field("title", schema::FieldType::String), field("", schema::FieldType::Int64),
      field("emb", schema::FieldType(schema::FieldType::FloatArray, 3)),
      field("héllo", schema::FieldType::GeoPointArray)};
  const auto record = encode_field_layout(fields);
  // Version and field count take 3 bytes. Each field adds 6, two each for name length, type code
  // and dimension, plus its name; the é takes two bytes in UTF-8, so the total is 3 + 24 + 14 =
  // 41.
  EXPECT_EQ(record.size(), 3u + 4 * 6 + 5 + 0 + 3 + 6);
  auto back = decode_field_layout(record);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ((*back)[i].name, fields[i].name);
    EXPECT_EQ((*back)[i].type, fields[i].type);
    EXPECT_EQ((*back)[i].field_id, i);
  }
  EXPECT_EQ((*back)[2].num_dim, 3);
  EXPECT_EQ(encode_field_layout(*back), record);
  EXPECT_EQ(encode_field_layout({}), (std::vector<std::uint8_t>{1, 0, 0}));
}

TEST(OverlayLayout, RecordsThatDoNotReadAreInvalidData) {
  // A cut is reported where the incomplete item starts: in the type case the dimension begins at
  // byte 8 and has one byte of two. The unknown code is reported after the whole field, at byte
  // 10.
  const struct {
    const char* name;
    std::vector<std::uint8_t> record;
    const char* message;
  } cases[] = {
      {"empty", {}, "overlay field layout: empty record at byte 0"},
      {"other version", {2, 0, 0}, "overlay field layout: version 2 at byte 0"},
      {"count cut short", {1, 0}, "overlay field layout: cut short at byte 1"},
      {"name cut short", {1, 0, 1, 0, 3, 'a'}, "overlay field layout: cut short at byte 5"},
      {"type cut short",
       {1, 0, 1, 0, 1, 'a', 0, 1, 0},
       "overlay field layout: cut short at byte 8"},
      {"unknown type",
       {1, 0, 1, 0, 1, 'a', 0, 17, 0, 0},
       "overlay field layout: unknown type code 17 at byte 10"},
      {"bytes after", {1, 0, 0, 9}, "overlay field layout: bytes after the last field at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_field_layout(c.record);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace halvex::persistence
