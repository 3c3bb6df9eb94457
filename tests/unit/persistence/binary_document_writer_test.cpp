// The binary document writer: exact bytes, what is written absent, refusals, and round trips
// through the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "persistence/binary_document.hpp"

namespace halvex::persistence {
namespace {

using schema::FieldDef;
using schema::FieldType;
using schema::FieldValue;
using schema::TypedDocument;

// Pins the byte layout that encode_document writes and checks its limits against those of
// record_fits. Field ids are handed out from 0 in list order, so a document's field_ids are
// positions in the list built here. A record holds the id, the language and the field count,
// followed by one slot per schema field that starts with a presence byte. The tests go from exact
// bytes through absent slots and a full round trip to the sizes that no longer fit.
std::vector<FieldDef> fields_of(std::initializer_list<FieldType::Code> codes) {
  std::vector<FieldDef> fields;
  std::uint16_t id = 0;
  for (auto code : codes) {
    FieldDef f;
    f.name = "f" + std::to_string(id);
    f.type = FieldType(code);
    f.field_id = id++;
    fields.push_back(std::move(f));
  }
  return fields;
}

TEST(OverlayCodecTest, WritesBigEndianRecordLayout) {
  auto fields = fields_of({FieldType::String, FieldType::Int32, FieldType::Int64Array,
                           FieldType::Bool});
  TypedDocument doc{.id = "ab",
                    .field_ids = {0, 1, 2, 3},
                    .values = {std::string("xy"), std::int32_t{-2},
                               schema::OptInt64List{std::int64_t{258}, std::nullopt}, true},
                    .language = schema::Language::German};
  auto bytes = encode_document(doc, fields);
  ASSERT_TRUE(bytes) << bytes.error();
  // The id has a two-byte length and a string value a four-byte one. -2 is written as 0xfffffffe,
  // and 258 is 0x0102, so its eight bytes end in 1, 2. An array has a two-byte count and a flag
  // before each element; a null element is the flag 0 alone. The int64 array thus takes 1 + 2 + 9
  // + 1 = 13 bytes.
  const std::vector<std::uint8_t> want = {
      0, 2, 'a', 'b',                                  // id
      5,                                               // language
      0, 4,                                            // field count
      1, 0, 0, 0, 2, 'x', 'y',                         // string
      1, 0xff, 0xff, 0xff, 0xfe,                       // int32 -2
      1, 0, 2, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0,           // int64[] {258, null}
      1, 1};                                           // bool true
  EXPECT_EQ(*bytes, want);
}

// A value that cannot be stored in its slot is written as absent and does not fail the encoding,
// so the string "7" in an int32 field is lost on the way to disk.
TEST(OverlayCodecTest, WritesAbsentSlotsAsOneZeroByte) {
  auto fields = fields_of({FieldType::String, FieldType::Int32, FieldType::Object,
                           FieldType::Auto, FieldType::Float64});
  // f0 null, f1 of the wrong kind, f2/f3 object and auto (never written), f4 missing.
  TypedDocument doc{.id = "",
                    .field_ids = {0, 1, 2, 3},
                    .values = {FieldValue(), std::string("7"), std::int32_t{1}, std::int32_t{2}}};
  auto bytes = encode_document(doc, fields);
  ASSERT_TRUE(bytes) << bytes.error();
  // Two bytes of id length, one for the language left at its default, a field count of 5 and five
  // zero slots. The count is that of the schema, not of the four values given, so a reader can
  // walk the slots by field position.
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 5, 0, 0, 0, 0, 0}));
}

TEST(OverlayCodecTest, RoundTripsEveryStoredTypeThroughTheReader) {
  auto fields = fields_of({FieldType::Text, FieldType::String, FieldType::Int32,
                           FieldType::Int64, FieldType::Float64, FieldType::Bool,
                           FieldType::StringArray, FieldType::Int32Array, FieldType::Int64Array,
                           FieldType::GeoPoint, FieldType::FloatArray, FieldType::StringStar,
                           FieldType::BoolArray, FieldType::GeoPointArray});
  // The values sit where a codec slips easily: an empty string next to a null one, the smallest
  // int32, the largest int64, an empty list and a missing bool. The fractions, such as -0.125 and
  // 4.5, are exact in binary, so == holds after the round trip.
  TypedDocument doc{
      .id = "dö-1",
      .field_ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
      .values = {std::string("long text"), std::string(""),
                 std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int64_t>::max(), -0.125, false,
                 schema::OptStringList{"a", std::nullopt, ""},
                 schema::OptInt32List{std::nullopt, 3}, schema::OptInt64List{},
                 schema::LatLng{52.5, -13.25}, std::vector<float>{1.5f, -2.0f, 0.0f},
                 schema::OptStringList{"x"}, std::vector<std::uint8_t>{1, 0, schema::kBoolMissing},
                 std::vector<schema::LatLng>{{1, 2}, {-3, 4.5}}},
      .doc_number = 0,
      .language = schema::Language::Turkish};
  auto bytes = encode_document(doc, fields);
  ASSERT_TRUE(bytes) << bytes.error();
  std::size_t position = 0;
  auto back = decode_document(*bytes, fields, position, 0);
  ASSERT_TRUE(back) << back.error();
  // The reader has to stop exactly at the end of the record, since in a run of records the next
  // one starts there.
  EXPECT_EQ(position, bytes->size());
  EXPECT_EQ(*back, doc);
}

// 65535 is the largest length two bytes can hold. One more would wrap to 0 and make the rest of
// the record unreadable, so the writer refuses it.
TEST(OverlayCodecTest, RefusesLengthsThatDoNotFitTheirWidth) {
  auto fields = fields_of({FieldType::Int32Array});
  TypedDocument long_id{.id = std::string(65536, 'a'), .field_ids = {}, .values = {}};
  EXPECT_FALSE(encode_document(long_id, fields));
  TypedDocument max_id{.id = std::string(65535, 'a'), .field_ids = {}, .values = {}};
  // The longest id is accepted, and the array field without a value is simply an absent slot.
  EXPECT_TRUE(encode_document(max_id, fields));

  // The element count of an array has the same two-byte width as the id length, so 65536 elements
  // are too many however small they are.
  TypedDocument big_array{.id = "a",
                          .field_ids = {0},
                          .values = {schema::OptInt32List(65536, std::int32_t{1})}};
  auto refused = encode_document(big_array, fields);
  ASSERT_FALSE(refused);
  // The refusal names the field in quotes, which tells the caller which value to shorten.
  EXPECT_NE(refused.error().find("'f0'"), std::string::npos) << refused.error();
}

TEST(OverlayCodecTest, RecordFitsBoundsTheWrittenRecordAndSharesTheWriterWidths) {
  auto fields = fields_of({FieldType::Text, FieldType::String, FieldType::Int32,
                           FieldType::Int64, FieldType::Float64, FieldType::Bool,
                           FieldType::StringArray, FieldType::Int32Array, FieldType::Int64Array,
                           FieldType::GeoPoint, FieldType::FloatArray, FieldType::StringStar,
                           FieldType::BoolArray, FieldType::GeoPointArray});
  TypedDocument doc{
      .id = "d",
      .field_ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
      .values = {std::string(1000, 't'), std::string("s"), std::int32_t{1}, std::int64_t{2},
                 0.5, true, schema::OptStringList{"a", std::nullopt, "bcd"},
                 schema::OptInt32List{std::nullopt, 3}, schema::OptInt64List{4, 5},
                 schema::LatLng{1, 2}, std::vector<float>{1.5f, 2.0f},
                 schema::OptStringList{"x"}, std::vector<std::uint8_t>{1, 0},
                 std::vector<schema::LatLng>{{1, 2}}}};
  auto bytes = encode_document(doc, fields);
  ASSERT_TRUE(bytes) << bytes.error();
  // The bound is computed from the document alone, without the schema, so it cannot know how many
  // absent slots the written record will have.
  const std::size_t bound = record_size_bound(doc);
  // Taking off the 14 presence bytes and adding 65535 gives the size of the same values in a
  // record with 65535 slots, the most its two-byte field count can state. The bound has to cover
  // that record.
  EXPECT_GE(bound, bytes->size() - fields.size() + 65535);  // every value at least as wide
  // The limit is inclusive: a limit equal to the bound fits, one byte less does not.
  EXPECT_TRUE(record_fits(doc, bound));
  EXPECT_FALSE(record_fits(doc, bound - 1));
  EXPECT_TRUE(record_fits(doc));

  // The widths encode_document refuses are refused here too, whatever the byte limit.
  TypedDocument long_id{.id = std::string(65536, 'a'), .field_ids = {}, .values = {}};
  // SIZE_MAX takes the byte limit out of play, so the refusal can only come from the width of the
  // id length.
  EXPECT_FALSE(record_fits(long_id, SIZE_MAX));
  TypedDocument big_array{.id = "a",
                          .field_ids = {0},
                          .values = {schema::OptInt32List(65536, std::int32_t{1})}};
  EXPECT_FALSE(record_fits(big_array, SIZE_MAX));
  TypedDocument max_array{.id = "a",
                          .field_ids = {0},
                          .values = {schema::OptInt32List(65535, std::int32_t{1})}};
  // 65535 elements of five bytes each, flag and int32, are about 328 kB and pass under the default
  // limit. The writer accepts the same document below, so both draw the line at the same count.
  EXPECT_TRUE(record_fits(max_array));
  EXPECT_TRUE(encode_document(max_array, fields_of({FieldType::Int32Array})));
}

}  // namespace
}  // namespace halvex::persistence
