// Streaming build: run sizes, record splitting, per-run segments saved and reloaded.
#include "persistence/streaming_build.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <set>

#include "bundle_test_support.hpp"
#include "persistence/bundle_load.hpp"
#include "persistence/segment_generation.hpp"

namespace halvex::persistence {
namespace {

using namespace testing;

// Sets or unsets one environment variable for a scope and puts the former state back at its end.
// The environment belongs to the whole process, so other threads must not use it during a change.
// The name is kept as a pointer and has to outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // A later setenv may invalidate the pointer from getenv, so the old value is copied first. An
    // unset variable leaves old_ without a value, which the destructor tells apart from a variable
    // set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kSizeVar = "HALVEX_STREAMING_SEGMENT_SIZE";

TEST(StreamingBuildTest, SegmentSizeFromEnvironment) {
  // A null value means unset. One leading plus is accepted, surrounding spaces are not. 4294967295
  // is the largest 32-bit size; one more falls back to 500000 rather than wrapping to 0.
  struct Case {
    const char* value;
    std::uint32_t size;
  } cases[] = {{nullptr, 500000},
               {"0", 500000},
               {"-5", 500000},
               {"abc", 500000},
               {"+1000", 1000},
               {"4294967296", 500000},
               {"4294967295", 4294967295u},
               {" 5", 500000},
               {"5 ", 500000},
               {"", 500000},
               {"++5", 500000},
               {"7", 7}};
  for (const auto& c : cases) {
    ScopedEnv env(kSizeVar, c.value);
    EXPECT_EQ(streaming_segment_size(), c.size) << (c.value ? c.value : "unset");
  }
}

schema::Schema two_field_schema() {
  schema::Schema s;
  s.name = "books";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef year;
  year.name = "year";
  year.type = schema::FieldType::Int32;
  year.sort = true;
  // The order must match payload(), which writes title and then year, because records carry values
  // by position.
  s.fields = {title, year};
  s.prepare();
  return s;
}

// High byte first; the casts keep the low eight bits. Through put32, 2000 becomes 00 00 07 D0.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Records with id "b<i>", title "title <i>" and year 2000 + i; `fields` slots are declared.
std::vector<std::uint8_t> payload(int docs, std::uint16_t fields = 2) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < docs; ++i) {
    const std::string id = "b" + std::to_string(i);
    const std::string title = "title " + std::to_string(i);
    put16(b, static_cast<std::uint16_t>(id.size()));
    b.insert(b.end(), id.begin(), id.end());
    b.push_back(0);
    put16(b, fields);
    b.push_back(1);
    put32(b, static_cast<std::uint32_t>(title.size()));
    b.insert(b.end(), title.begin(), title.end());
    b.push_back(1);
    put32(b, static_cast<std::uint32_t>(2000 + i));
    // Slots past the two real ones are marked absent, so a record with fields = 3 is complete in
    // itself and fails against the two-field schema on its count.
    for (std::uint16_t extra = 2; extra < fields; ++extra) b.push_back(0);
  }
  return b;
}

TEST(StreamingBuildTest, SplitCutsRunsAndReportsBadRecords) {
  ScopedEnv env(kSizeVar, "2");
  const auto schema = two_field_schema();
  auto bytes = payload(5);
  bytes.push_back(0xEE);  // trailing bytes are dropped
  auto chunks = split_encoded_documents(bytes, 5, schema.fields);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 3u);
  // Five records in runs of two give chunks of 2, 2 and 1. Together they hold the 120 record
  // bytes; the extra byte belongs to none.
  EXPECT_EQ((*chunks)[0].size() + (*chunks)[1].size() + (*chunks)[2].size(), bytes.size() - 1);

  // A count of zero is a success with no chunks, even though the input still holds bytes.
  EXPECT_TRUE(split_encoded_documents(bytes, 0, schema.fields)->empty());

  auto bad = split_encoded_documents(payload(3, 3), 3, schema.fields);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "field count mismatch: got 3, schema has 2");

  auto short_payload = split_encoded_documents(payload(2), 3, schema.fields);
  ASSERT_FALSE(short_payload);
  EXPECT_EQ(short_payload.error(), "unexpected end of data reading u16");
}

TEST(StreamingBuildTest, RunsBecomeSavedAndReloadedSegments) {
  ScopedEnv env(kSizeVar, "2");
  TaggedTempDir dir("stream");
  const auto schema = two_field_schema();
  // The payload is a temporary that ends with this statement, so the chunks must not refer back to
  // it.
  auto chunks = split_encoded_documents(payload(5), 5, schema.fields);
  ASSERT_TRUE(chunks);
  GenerationClaim claim;
  auto bundle = build_streaming_segments(std::move(*chunks), 5, schema, dir.str(), "books",
                                         default_segment_saver(), default_segment_loader(), &claim);
  ASSERT_TRUE(bundle) << bundle.error().message;
  // The generation stays claimed for the caller, until it has installed and saved the bundle.
  EXPECT_EQ(claim.generation(), 1u);
  EXPECT_TRUE(generation_claimed(dir.str(), "books", 1));
  ASSERT_EQ(bundle->segments.size(), 3u);
  EXPECT_EQ(bundle->doc_count, 5u);
  EXPECT_TRUE(bundle->persisted);
  EXPECT_EQ(bundle->generation, 1u);
  EXPECT_EQ(bundle->deleted.size(), 3u);
  std::vector<std::uint32_t> counts;
  for (const auto& seg : bundle->segments) {
    counts.push_back(seg->doc_count());
    EXPECT_EQ(seg->doc_offset, 0u);  // reloaded copies
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 2, 1}));
  // The result is a position inside the segment: b4 is the fifth record overall but the first of
  // segment 2, and b3 is the second of segment 1.
  EXPECT_EQ(bundle->segments[2]->find_document("b4"), 0u);
  EXPECT_EQ(bundle->segments[1]->find_document("b3"), 1u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(fs::is_directory(dir.path / "indexes" / segment_key("books", 1, i)));
  }

  // The persistence job then writes only the manifest, and the bundle loads back.
  ASSERT_TRUE(persist_bundle(dir.str(), "books", *bundle));
  // Released after persist_bundle() has succeeded, so the generation stays claimed while the
  // manifest is being written.
  claim.release();
  EXPECT_FALSE(generation_claimed(dir.str(), "books", 1));
  auto loaded = load_index_bundle(dir.str(), "books", bundle->schema);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->segments.size(), 3u);
  EXPECT_EQ((*loaded)->doc_count, 5u);
  auto doc = (*loaded)->segments[2]->docs.get_document(0);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->id, "b4");
}

TEST(StreamingBuildTest, FailedReloadKeepsHeapSegmentsWithTheirOffsets) {
  ScopedEnv env(kSizeVar, "2");
  TaggedTempDir dir("stream");
  const auto schema = two_field_schema();
  auto chunks = split_encoded_documents(payload(5), 5, schema.fields);
  ASSERT_TRUE(chunks);
  std::vector<std::uint32_t> saved_offsets;
  // Notes each segment's offset at save time. The push_back has no lock and the expected order is
  // 0, 2, 4, so the test relies on saves running one at a time, in run order.
  SegmentSaver save = [&](const std::string& d, const std::string& k,
                          const index::IndexSegment& s) {
    saved_offsets.push_back(s.doc_offset);
    return fake_save(d, k, s);
  };
  // Reports success but returns no segment, so the build has to fall back on the copies it holds
  // in memory.
  SegmentLoader nothing = [](const std::string&, const std::string&,
                             const schema::Schema&) -> Result<std::optional<index::IndexSegment>> {
    return std::optional<index::IndexSegment>();
  };
  auto bundle =
      build_streaming_segments(std::move(*chunks), 5, schema, dir.str(), "books", save, nothing);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(saved_offsets, (std::vector<std::uint32_t>{0, 2, 4}));
  ASSERT_EQ(bundle->segments.size(), 3u);
  // Segments kept in memory hold their start within the whole build, 0, 2 and 4 for runs of two,
  // whereas reloaded ones come back with 0.
  EXPECT_EQ(bundle->segments[0]->doc_offset, 0u);
  EXPECT_EQ(bundle->segments[1]->doc_offset, 2u);
  EXPECT_EQ(bundle->segments[2]->doc_offset, 4u);
  EXPECT_EQ(bundle->segments[2]->doc_count(), 1u);
  EXPECT_EQ(bundle->doc_count, 5u);
  // The saver ran for the three segments, yet without a reload the bundle must not count as
  // persisted.
  EXPECT_EQ(bundle->generation, 0u);
  EXPECT_FALSE(bundle->persisted);
}

TEST(StreamingBuildTest, UnwritableDataDirKeepsEverythingInMemory) {
  ScopedEnv env(kSizeVar, "2");
  const auto schema = two_field_schema();
  auto chunks = split_encoded_documents(payload(3), 3, schema.fields);
  ASSERT_TRUE(chunks);
  // A data directory below a regular file: the claim cannot create anything.
  TaggedTempDir dir("stream");
  std::ofstream(dir.path / "file") << "x";
  auto bundle = build_streaming_segments(std::move(*chunks), 3, schema,
                                         (dir.path / "file").string(), "books");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->segments.size(), 2u);
  EXPECT_EQ(bundle->generation, 0u);
  EXPECT_FALSE(bundle->persisted);
  EXPECT_EQ(bundle->segments[1]->doc_offset, 2u);
}

TEST(StreamingBuildTest, UndecodableChunkFailsTheWholeBuild) {
  ScopedEnv env(kSizeVar, "2");
  TaggedTempDir dir("stream");
  const auto schema = two_field_schema();
  auto bytes = payload(4);
  // Id of the fourth record ("b3") gets an invalid UTF-8 byte: the split passes it.
  const std::size_t record = bytes.size() / 4;
  // The four records have equal lengths of 24 bytes, so the last begins at 72. Adding 2 steps over
  // the id length to the "b" at 74.
  bytes[3 * record + 2] = 0xFF;
  auto chunks = split_encoded_documents(bytes, 4, schema.fields);
  ASSERT_TRUE(chunks);
  auto bundle = build_streaming_segments(std::move(*chunks), 4, schema, dir.str(), "books");
  ASSERT_FALSE(bundle);
  // b3 is the second record of the second run, hence segment 1 counted from zero, while index 0 is
  // the bad byte's place in the id. The good first run does not yield a partial bundle.
  EXPECT_EQ(bundle.error().message,
            "Failed to decode segment 1 from chunk: invalid UTF-8: invalid utf-8 sequence of 1 "
            "bytes from index 0");
}

TEST(StreamingBuildTest, NoDocumentsGiveTheEmptyBundle) {
  TaggedTempDir dir("stream");
  const auto schema = two_field_schema();
  auto bundle = build_streaming_segments({}, 0, schema, dir.str(), "books");
  ASSERT_TRUE(bundle);
  // An empty build still has one segment rather than an empty list, and it writes nothing, not
  // even the indexes directory.
  EXPECT_EQ(bundle->segments.size(), 1u);
  EXPECT_EQ(bundle->doc_count, 0u);
  EXPECT_FALSE(fs::exists(dir.path / "indexes"));
}

}  // namespace
}  // namespace halvex::persistence
