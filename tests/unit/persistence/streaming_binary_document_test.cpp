// Binary document decoding and skipping: values, error texts, truncation and bit flips.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "persistence/binary_document.hpp"

namespace halvex::persistence {
namespace {

using schema::FieldDef;
using schema::FieldType;
using schema::FieldValue;

// Members not set here, num_dim among them, keep their defaults. A braced type such as
// {FieldType::FloatArray, 3} carries its dimension inside the type.
FieldDef field(std::string name, FieldType type, std::uint16_t id) {
  FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.field_id = id;
  return f;
}

// Big-endian record writer for the tests.
struct Rec {
  std::vector<std::uint8_t> b;
  Rec& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // High byte first: u16(0x0102) appends 01 02. u32 and u64 split into halves the same way, so the
  // order holds at those widths too.
  Rec& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  Rec& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Rec& u64(std::uint64_t v) { return u32(v >> 32).u32(v & 0xFFFFFFFF); }
  // Copies the bit pattern, not the numeric value, so a decoded double compares equal to the one
  // written.
  Rec& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  Rec& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  Rec& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Rec& str32(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  // Writes what precedes the field values: the id with a 16-bit length (string values use 32
  // bits), the language byte and the field count. The count is taken as given, so a case can make
  // it disagree with the schema.
  Rec& head(std::string_view id, std::uint8_t lang, std::uint16_t count) {
    return u16(static_cast<std::uint16_t>(id.size())).raw(id).u8(lang).u16(count);
  }
  Rec& append(const Rec& o) {
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
};

// A record stores its values in schema order without names or ids, so this order must match the
// writes in all_types_record(). The object field stays last so that a test can remove it with
// pop_back().
std::vector<FieldDef> all_types() {
  return {field("title", FieldType::Text, 0),
          field("s", FieldType::String, 1),
          field("i", FieldType::Int32, 2),
          field("l", FieldType::Int64, 3),
          field("price", FieldType::Float64, 4),
          field("b", FieldType::Bool, 5),
          field("tags", FieldType::StringArray, 6),
          field("ia", FieldType::Int32Array, 7),
          field("la", FieldType::Int64Array, 8),
          field("g", FieldType::GeoPoint, 9),
          field("vec", {FieldType::FloatArray, 3}, 10),
          field("star", FieldType::StringStar, 11),
          field("ba", FieldType::BoolArray, 12),
          field("ga", FieldType::GeoPointArray, 13),
          field("o", FieldType::Object, 14)};
}

// Each field starts with a presence byte, and zero means that no value follows. Without the
// object, both the count and the final presence byte shrink the record, so it then fits the field
// list only after the last entry is removed.
Rec all_types_record(bool with_object = true) {
  Rec r;
  r.head("doc-1", 16, with_object ? 15 : 14);
  r.u8(1).str32("Hello wörld");
  r.u8(1).str32("");
  r.u8(1).u32(static_cast<std::uint32_t>(-7));
  r.u8(1).u64(static_cast<std::uint64_t>(-(1LL << 40)));
  r.u8(1).f64(2.5);
  r.u8(1).u8(2);                          // any non-zero byte is true
  r.u8(1).u16(2).u8(1).str32("a").u8(0);  // second element null
  r.u8(7).u16(0);                         // presence 7 counts; empty array
  // A null element is its presence byte alone: count 2, then 0, then 1 with eight bytes holding 9,
  // which decodes to {nullopt, 9}.
  r.u8(1).u16(2).u8(0).u8(1).u64(9);
  r.u8(1).f64(59.3).f64(18.1);
  r.u8(1).u16(5).f32(1).f32(2).f32(3).f32(4).f32(5);  // num_dim 3, five elements accepted
  r.u8(0);                                            // star absent
  // Three elements: 1 0 is a present false, the lone 0 a null, 1 5 a present true. The decoder
  // turns them into {0, 2, 1}, where 2 stands for null.
  r.u8(1).u16(3).u8(1).u8(0).u8(0).u8(1).u8(5);
  // Points and floats in arrays have no presence byte of their own, unlike the string, integer and
  // bool elements above.
  r.u8(1).u16(1).f64(1.5).f64(-2.5);
  if (with_object) r.u8(0);  // object absent
  return r;
}

TEST(BinaryDocumentTest, DecodesEveryValueLayout) {
  auto fields = all_types();
  Rec r = all_types_record();
  std::size_t pos = 0;
  auto doc = decode_document(r.b, fields, pos, 42);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(pos, r.b.size());
  EXPECT_EQ(doc->id, "doc-1");
  EXPECT_EQ(doc->doc_number, 42u);
  EXPECT_EQ(static_cast<int>(doc->language), 16);
  // Ids 11 and 14 are missing because the record marks those fields absent. Values are packed the
  // same way, so from there on index and id differ: values[11] belongs to id 12.
  std::vector<std::uint16_t> ids{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13};
  EXPECT_EQ(doc->field_ids, ids);
  EXPECT_EQ(doc->values[0], FieldValue(std::string("Hello wörld")));
  EXPECT_EQ(doc->values[2], FieldValue(std::int32_t{-7}));
  EXPECT_EQ(doc->values[3], FieldValue(std::int64_t{-(1LL << 40)}));
  EXPECT_EQ(doc->values[4], FieldValue(2.5));
  EXPECT_EQ(doc->values[5], FieldValue(true));
  EXPECT_EQ(doc->values[6], FieldValue(schema::OptStringList{"a", std::nullopt}));
  EXPECT_EQ(doc->values[7], FieldValue(schema::OptInt32List{}));
  EXPECT_EQ(doc->values[8], FieldValue(schema::OptInt64List{std::nullopt, 9}));
  EXPECT_EQ(doc->values[9], FieldValue(schema::LatLng{59.3, 18.1}));
  EXPECT_EQ(doc->values[10], FieldValue(std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(doc->values[11], FieldValue(std::vector<std::uint8_t>{0, 2, 1}));
  EXPECT_EQ(doc->values[12], FieldValue(std::vector<schema::LatLng>{{1.5, -2.5}}));

  // Skipping walks the same layout without returning a document, so it has to stop at the same
  // byte; otherwise the next record of a run would be read from the wrong place.
  std::size_t skip_pos = 0;
  auto st = skip_document(r.b, fields, skip_pos);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(skip_pos, r.b.size());
}

TEST(BinaryDocumentTest, LanguageOutsideRangeIsEnglish) {
  std::vector<FieldDef> none;
  // 1 and 16 are the edges of the accepted range and keep their value; 17 and 255 come back as 0
  // instead of failing.
  for (int lang : {0, 17, 255, 16, 1}) {
    Rec r;
    r.head("x", static_cast<std::uint8_t>(lang), 0);
    std::size_t pos = 0;
    auto doc = decode_document(r.b, none, pos, 0);
    ASSERT_TRUE(doc);
    EXPECT_EQ(static_cast<int>(doc->language), lang >= 1 && lang <= 16 ? lang : 0) << lang;
  }
}

// One record with the expected outcome of both readers. The two texts are separate because
// skipping checks lengths but not UTF-8, and words many of its errors differently.
struct ErrorCase {
  const char* name;
  std::vector<FieldDef> fields;
  Rec record;
  std::string decode_error;  // empty: decodes
  std::string skip_error;    // empty: skips
};

std::vector<ErrorCase> error_cases() {
  auto one = [](FieldType t, std::string n = "f") { return std::vector<FieldDef>{field(n, t, 0)}; };
  std::vector<ErrorCase> cases;
  cases.push_back({"empty input",
                   {},
                   Rec{},
                   "unexpected end of data reading u16",
                   "unexpected end of data reading u16"});
  cases.push_back({"id cut",
                   {},
                   Rec{}.u16(5).raw("ab"),
                   "unexpected end of data reading string",
                   "unexpected end of data skipping external_id"});
  // C3 opens a two-byte sequence, but 28 is no continuation byte, so one byte counts as invalid.
  // Skipping steps over the id by its length and does not look at the text.
  cases.push_back({"id not utf8",
                   {},
                   Rec{}.u16(2).raw("\xC3\x28").u8(0).u16(0),
                   "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0",
                   ""});
  // E2 82 is a correct start of a three-byte sequence that the end of the id cuts off, hence
  // "incomplete", counted from index 1 after the "a".
  cases.push_back({"id incomplete utf8",
                   {},
                   Rec{}.u16(3).raw("a\xE2\x82").u8(0).u16(0),
                   "invalid UTF-8: incomplete utf-8 byte sequence from index 1",
                   ""});
  cases.push_back({"language missing",
                   {},
                   Rec{}.u16(1).raw("a"),
                   "unexpected end of data reading u8",
                   "unexpected end of data skipping language"});
  cases.push_back({"count missing",
                   {},
                   Rec{}.u16(0).u8(0).u8(0),
                   "unexpected end of data reading u16",
                   "unexpected end of data reading u16"});
  {
    // The count is compared with the schema before the fields are read: the record ends after its
    // header, yet the mismatch is reported, not the missing data.
    std::vector<FieldDef> four{field("a", FieldType::Int32, 0), field("b", FieldType::Int32, 1),
                               field("c", FieldType::Int32, 2), field("d", FieldType::Int32, 3)};
    cases.push_back({"count mismatch", four, Rec{}.head("", 0, 3),
                     "field count mismatch: got 3, schema has 4",
                     "field count mismatch: got 3, schema has 4"});
  }
  // The presence byte is read before the decoder adds field context, so this text has no
  // "field[0]" prefix, unlike errors inside a value.
  cases.push_back({"presence missing", one(FieldType::Int32), Rec{}.head("", 0, 1),
                   "unexpected end of data reading u8", "unexpected end of data reading u8"});
  cases.push_back({"string length cut", one(FieldType::String), Rec{}.head("", 0, 1).u8(1).u16(0),
                   "field[0] 'f' (expected String): unexpected end of data reading u32",
                   "unexpected end of data reading u32"});
  cases.push_back({"string bytes cut", one(FieldType::Text), Rec{}.head("", 0, 1).u8(1).u32(9),
                   "field[0] 'f' (expected Text): unexpected end of data reading string",
                   "unexpected end of data skipping string"});
  cases.push_back({"string not utf8", one(FieldType::String),
                   Rec{}.head("", 0, 1).u8(1).str32("ok\xFF"),
                   "field[0] 'f' (expected String): invalid UTF-8: invalid utf-8 sequence of 1 "
                   "bytes from index 2",
                   ""});
  // ED A0 80 would encode U+D800. UTF-8 does not allow surrogates, so the sequence is refused at
  // its first byte although its shape looks right.
  cases.push_back({"surrogate", one(FieldType::String),
                   Rec{}.head("", 0, 1).u8(1).str32("\xED\xA0\x80"),
                   "field[0] 'f' (expected String): invalid UTF-8: invalid utf-8 sequence of 1 "
                   "bytes from index 0",
                   ""});
  // For fixed-size values the decoder names the type it was reading, while the skipper has one
  // text for integers, floats, bools and points.
  cases.push_back({"int32 cut", one(FieldType::Int32), Rec{}.head("", 0, 1).u8(1).u16(1),
                   "field[0] 'f' (expected Int32): unexpected end of data reading i32",
                   "unexpected end of data skipping field value"});
  cases.push_back({"float cut", one(FieldType::Float64, "price"), Rec{}.head("", 0, 1).u8(1).u32(1),
                   "field[0] 'price' (expected Float64): unexpected end of data reading f64",
                   "unexpected end of data skipping field value"});
  cases.push_back({"bool cut", one(FieldType::Bool), Rec{}.head("", 0, 1).u8(1),
                   "field[0] 'f' (expected Bool): unexpected end of data reading u8",
                   "unexpected end of data skipping field value"});
  cases.push_back({"geo cut", one(FieldType::GeoPoint), Rec{}.head("", 0, 1).u8(1).f64(1),
                   "field[0] 'f' (expected GeoPoint): unexpected end of data reading f64",
                   "unexpected end of data skipping field value"});
  cases.push_back({"array count cut", one(FieldType::StringArray), Rec{}.head("", 0, 1).u8(1).u8(0),
                   "field[0] 'f' (expected StringArray): unexpected end of data reading u16",
                   "unexpected end of data reading u16"});
  cases.push_back({"string element cut", one(FieldType::StringStar),
                   Rec{}.head("", 0, 1).u8(1).u16(1).u8(1).u32(4).raw("ab"),
                   "field[0] 'f' (expected StringStar): unexpected end of data reading string",
                   "unexpected end of data skipping string array element"});
  cases.push_back({"string element length cut", one(FieldType::StringArray),
                   Rec{}.head("", 0, 1).u8(1).u16(1).u8(1).u8(0),
                   "field[0] 'f' (expected StringArray): unexpected end of data reading u32",
                   "unexpected end of data reading u32"});
  cases.push_back({"element presence cut", one(FieldType::Int32Array),
                   Rec{}.head("", 0, 1).u8(1).u16(2).u8(1).u32(5),
                   "field[0] 'f' (expected Int32Array): unexpected end of data reading u8",
                   "unexpected end of data reading u8"});
  cases.push_back({"int64 element cut, last", one(FieldType::Int64Array),
                   Rec{}.head("", 0, 1).u8(1).u16(1).u8(1).u32(5),
                   "field[0] 'f' (expected Int64Array): unexpected end of data reading i64",
                   "unexpected end of data skipping field value"});
  // Same bytes as the case before, with count 2 instead of 1. The decoder still fails inside the
  // first value, but the skipper reports the missing presence byte of the second element, so the
  // overrun surfaces one read later.
  cases.push_back({"int64 element cut, more follow", one(FieldType::Int64Array),
                   Rec{}.head("", 0, 1).u8(1).u16(2).u8(1).u32(5),
                   "field[0] 'f' (expected Int64Array): unexpected end of data reading i64",
                   "unexpected end of data reading u8"});
  cases.push_back({"bool element cut", one(FieldType::BoolArray),
                   Rec{}.head("", 0, 1).u8(1).u16(1).u8(1),
                   "field[0] 'f' (expected BoolArray): unexpected end of data reading u8",
                   "unexpected end of data skipping field value"});
  {
    std::vector<FieldDef> vec{field("v", {FieldType::FloatArray, 3}, 0)};
    // field() does not set this member, so it is filled here to agree with the 3 in the type. The
    // error text prints the dimension along with the type.
    vec[0].num_dim = 3;
    cases.push_back({"float element cut", vec, Rec{}.head("", 0, 1).u8(1).u16(2).f32(1),
                     "field[0] 'v' (expected FloatArray { num_dim: 3 }): unexpected end of data "
                     "reading f32",
                     "unexpected end of data skipping field value"});
  }
  cases.push_back({"geo element cut", one(FieldType::GeoPointArray),
                   Rec{}.head("", 0, 1).u8(1).u16(1).f64(1),
                   "field[0] 'f' (expected GeoPointArray): unexpected end of data reading f64",
                   "unexpected end of data skipping field value"});
  // For these three types a non-zero presence byte is itself the error, so the record needs no
  // value bytes after it, and both readers refuse it.
  for (auto [t, name] :
       {std::pair{FieldType::Object, "Object"}, std::pair{FieldType::ObjectArray, "ObjectArray"},
        std::pair{FieldType::Auto, "Auto"}}) {
    cases.push_back({"object present", one(t), Rec{}.head("", 0, 1).u8(1),
                     std::string("field[0] 'f' (expected ") + name +
                         "): object/object[]/auto fields carry no direct value",
                     "object/object[]/auto fields carry no direct value"});
  }
  {
    std::vector<FieldDef> two{field("a", FieldType::Int32, 0), field("name", FieldType::String, 1)};
    cases.push_back({"second field position", two,
                     Rec{}.head("", 0, 2).u8(1).u32(1).u8(1).u32(3).raw("a"),
                     "field[1] 'name' (expected String): unexpected end of data reading string",
                     "unexpected end of data skipping string"});
  }
  return cases;
}

TEST(BinaryDocumentTest, ErrorTexts) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    auto doc = decode_document(c.record.b, c.fields, pos, 0);
    if (c.decode_error.empty()) {
      EXPECT_TRUE(doc);
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error(), c.decode_error);
    }
    // Decoding may have moved pos even when it failed, so skipping starts again from 0.
    pos = 0;
    auto st = skip_document(c.record.b, c.fields, pos);
    if (c.skip_error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(pos, c.record.b.size());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.skip_error);
    }
  }
}

// Odd i carries a number and even i leaves it absent, so neighbours differ in length: 21 bytes for
// 0, 25 for 1. Record starts therefore cannot be found by a fixed step.
Rec small_record(int i) {
  std::string id = "d" + std::to_string(i);
  Rec r;
  r.head(id, 0, 2).u8(1).str32("title " + id);
  if (i % 2 == 0) {
    r.u8(0);
  } else {
    r.u8(1).u32(static_cast<std::uint32_t>(i));
  }
  return r;
}

std::vector<FieldDef> small_fields() {
  return {field("title", FieldType::Text, 0), field("n", FieldType::Int32, 1)};
}

constexpr DecodeOn kDecodePlaces[] = {DecodeOn::SharedPool, DecodeOn::CallingThread};

TEST(BinaryDocumentTest, RunsSequentialAndParallelNumberInOrder) {
  auto fields = small_fields();
  for (DecodeOn on : kDecodePlaces) {
    for (std::uint32_t n : {0u, 1u, 100u, 101u, 1000u}) {
      Rec run;
      for (std::uint32_t i = 0; i < n; ++i) run.append(small_record(static_cast<int>(i)));
      // The count, not the end of the data, ends a run. With n = 0 these bytes are the whole input
      // and the result is still an empty success.
      run.raw("trailing bytes are ignored");
      auto docs = decode_documents(run.b, n, fields, 7, on);
      ASSERT_TRUE(docs) << docs.error();
      ASSERT_EQ(docs->size(), n);
      for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ((*docs)[i].id, "d" + std::to_string(i));
        EXPECT_EQ((*docs)[i].doc_number, 7 + i);
      }
    }
  }
}

TEST(BinaryDocumentTest, BadUtf8InLargeRunComesFromParallelPass) {
  auto fields = small_fields();
  Rec run;
  for (int i = 0; i < 150; ++i) {
    if (i == 120) {
      // C0 80 is an overlong form of NUL, which UTF-8 forbids. The lengths around it are right, so
      // the record's end can still be found and the error comes from decoding the text of record
      // 120.
      run.head("bad", 0, 2).u8(1).str32("\xC0\x80").u8(0);
    } else {
      run.append(small_record(i));
    }
  }
  for (DecodeOn on : kDecodePlaces) {
    auto docs = decode_documents(run.b, 150, fields, 0, on);
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error(),
              "field[0] 'title' (expected Text): invalid UTF-8: invalid utf-8 sequence of 1 "
              "bytes from index 0");
  }
}

TEST(BinaryDocumentTest, CountBeyondPayloadFailsWithoutHugeReservation) {
  auto fields = small_fields();
  Rec run = small_record(0);
  for (DecodeOn on : kDecodePlaces) {
    auto docs = decode_documents(run.b, 0xFFFFFFFFu, fields, 0, on);
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error(), "unexpected end of data reading u16");
  }
}

TEST(BinaryDocumentTest, ChunkedRestartsNumbersPerChunk) {
  auto fields = small_fields();
  Rec run;
  for (int i = 0; i < 12000; ++i) run.append(small_record(i));
  // Chunks hold 5000 records, so 12000 split into 5000, 5000 and 2000. Record 11999 gets number
  // 11999 - 10000 = 1999, while its id shows that the overall order is kept.
  auto docs = decode_documents_chunked(run.b, 12000, fields);
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 12000u);
  EXPECT_EQ((*docs)[4999].doc_number, 4999u);
  EXPECT_EQ((*docs)[5000].doc_number, 0u);
  EXPECT_EQ((*docs)[10000].doc_number, 0u);
  EXPECT_EQ((*docs)[11999].doc_number, 1999u);
  EXPECT_EQ((*docs)[11999].id, "d11999");
}

// Every prefix and many bit-flipped copies of a record: the readers may fail but must stay
// inside the buffer (the sanitizer build checks the reads) and agree on the record's length.
TEST(BinaryDocumentTest, TruncatedAndFlippedRecordsStayInBounds) {
  auto fields = all_types();
  fields.pop_back();  // without the object field every flip can still decode
  Rec full = all_types_record(false);
  std::size_t pos = 0;
  ASSERT_TRUE(skip_document(full.b, fields, pos)) << "fixture";
  // The loop stops one byte short of the full size. The last field is present and needs its final
  // byte, so both readers must fail on each of these prefixes.
  for (std::size_t len = 0; len < full.b.size(); ++len) {
    // A copy rather than a view of the longer buffer, so that a read past len leaves the vector's
    // own data and can be detected.
    std::vector<std::uint8_t> cut(full.b.begin(), full.b.begin() + static_cast<long>(len));
    std::size_t p1 = 0, p2 = 0;
    EXPECT_FALSE(decode_document(cut, fields, p1, 0)) << len;
    EXPECT_FALSE(skip_document(cut, fields, p2)) << len;
  }
  // The fixed seed gives the same flips on each run, so a reported round number can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    auto copy = full.b;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < flips; ++k)
      copy[rng() % copy.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    std::size_t p1 = 0, p2 = 0;
    auto doc = decode_document(copy, fields, p1, 0);
    auto st = skip_document(copy, fields, p2);
    // The implication runs one way: what decodes must also skip, with the same length. A copy may
    // skip yet fail to decode, for example when a flip breaks the UTF-8 of the title.
    if (doc) {
      ASSERT_TRUE(st) << "round " << round;
      EXPECT_EQ(p1, p2) << "round " << round;
      EXPECT_LE(p1, copy.size());
    }
    if (st) {
      EXPECT_LE(p2, copy.size());
    }
  }
}

}  // namespace
}  // namespace halvex::persistence
