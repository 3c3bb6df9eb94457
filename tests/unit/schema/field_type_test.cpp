/*
 * Checks the mapping between field type names and numeric codes, how types compare, and the names
 * of the distance and index mode enums.
 */
#include "schema/field_type.hpp"

#include <gtest/gtest.h>

namespace halvex::schema {
namespace {

TEST(FieldType, FromTypeStr) {
  struct Case {
    const char* in;
    int code;  // -1: refused
  };
  // Names match exactly: a capital letter or a leading space is refused, and so is "text",
  // although a type called Text exists in the code.
  const Case cases[] = {
      {"string", 1},   {"int32", 2},    {"int64", 3},       {"float", 4},    {"bool", 5},
      {"string[]", 6}, {"int32[]", 7},  {"int64[]", 8},     {"geopoint", 9}, {"float[]", 10},
      {"string*", 11}, {"bool[]", 12},  {"geopoint[]", 13}, {"object", 14},  {"object[]", 15},
      {"auto", 16},    {"String", -1},  {" string", -1},    {"text", -1},    {"Text", -1},
      {"", -1},        {"float64", -1},
  };
  for (const auto& c : cases) {
    auto t = FieldType::from_type_str(c.in);
    if (c.code < 0) {
      ASSERT_FALSE(t) << c.in;
      // The message quotes the input unchanged, so an empty name shows up as an empty pair of
      // backquotes.
      EXPECT_EQ(t.error().message, std::string("Unknown field type: `") + c.in + "`");
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(t->code, c.code) << c.in;
      EXPECT_EQ(t->dim, 0);
      EXPECT_EQ(t->type_str(), c.in);
    }
  }
}

TEST(FieldType, TextWritesStringAndCodesAreStable) {
  // Text shares the written name of String, so writing a Text type and reading it back gives
  // String.
  EXPECT_EQ(FieldType(FieldType::Text).type_str(), "string");
  // 16 is the highest code that is accepted; 17 is refused instead of being turned into some other
  // type.
  EXPECT_EQ(FieldType::from_code(16)->code, FieldType::Auto);
  EXPECT_FALSE(FieldType::from_code(17));
  // Comparing with a bare code ignores the vector dimension.
  FieldType v(FieldType::FloatArray, 384);
  EXPECT_TRUE(v == FieldType::FloatArray);
  // Comparing two full types does count the dimension, so 384 and the default 0 differ.
  EXPECT_NE(v, FieldType(FieldType::FloatArray));
}

TEST(SchemaEnums, Names) {
  EXPECT_EQ(vec_dist_name(VecDist::L2), "l2");
  EXPECT_EQ(vec_dist_from_name("ip"), VecDist::Ip);
  EXPECT_FALSE(vec_dist_from_name("Cosine"));
  EXPECT_EQ(index_mode_name(IndexMode::Realtime), "realtime");
  EXPECT_EQ(index_mode_from_name("batch"), IndexMode::Batch);
}

}  // namespace
}  // namespace halvex::schema
