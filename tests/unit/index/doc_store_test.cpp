// Document store: column layouts, reads, whole documents and text spill.
#include "index/doc_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/log_capture.hpp"
#include "index/text_spill.hpp"
#include "unit/index/doc_store_fixtures.hpp"

namespace halvex::index {
namespace {

using schema::FieldType;
using schema::FieldValue;
using schema::OptInt32List;
using schema::OptStringList;
using testing::doc;
using testing::docs_with;
using testing::field;

// The threshold is read once per process: this binary runs with 0 MiB, so any text column
// with a non-empty value spills when a directory and a key are given.
const bool kZeroThreshold = [] {
  ::setenv("HALVEX_TEXT_MAPPED_THRESHOLD_MB", "0", 1);
  // The setenv call has to come before the first read of the threshold, which is why it sits in a
  // static initialiser and not in a test.
  return true;
}();

// A directory for one test, deleted with all its contents when the test ends, even after a failed
// ASSERT.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer that ends with
    // them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "hx-docstore-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stores one value of nearly every field type and reads it back through the columns and as a whole
// document. Mistyped values, missing elements and empty arrays must keep their distinct meanings
// on the way.
TEST(DocStore, EveryKindReadsBackWhatWasStored) {
  const std::vector<schema::FieldDef> fields = {
      field("text", FieldType::Text),       field("s", FieldType::String),
      field("i32", FieldType::Int32),       field("i64", FieldType::Int64),
      field("f", FieldType::Float64),       field("b", FieldType::Bool),
      field("ss", FieldType::StringArray),  field("star", FieldType::StringStar),
      field("i32s", FieldType::Int32Array), field("i64s", FieldType::Int64Array),
      field("geo", FieldType::GeoPoint),    field("vec", FieldType::FloatArray),
      field("bs", FieldType::BoolArray),    field("geos", FieldType::GeoPointArray),
      field("obj", FieldType::Object),      field("objs", FieldType::ObjectArray),
      field("auto", FieldType::Auto),
  };
  // Each pair is a field id, which is the position in `fields`, and its value. Field 15 gets no
  // value; those for 14 and 16 are given so that the test can show them being dropped.
  std::vector<std::pair<std::uint16_t, FieldValue>> full = {
      {0, std::string("long text")},
      {1, std::string("")},  // the empty string is a value
      {2, std::int32_t{-7}},
      {3, std::int64_t{1} << 40},
      {4, 2.5},
      {5, false},
      {6, OptStringList{"a", std::nullopt, "a"}},
      {7, OptStringList{"x"}},
      {8, OptInt32List{1, std::nullopt, 3}},
      {9, schema::OptInt64List{std::int64_t{1} << 50}},
      {10, schema::LatLng{52.5, 13.4}},
      {11, std::vector<float>{0.5f, -1.0f}},
      {12, std::vector<std::uint8_t>{1, schema::kBoolMissing, 0}},
      {13, std::vector<schema::LatLng>{{1, 2}, {3, 4}}},
      {14, true},  // values under object and auto fields are never stored
      {16, std::int32_t{5}},
  };
  // Document 0 fills the columns, document 1 probes a mistyped value and an empty array, and
  // document 2 leaves most fields out.
  std::vector<schema::TypedDocument> docs = {
      doc(0, full, schema::Language::German),
      doc(1, {{2, std::int64_t{5}},   // an int64 in an int32 field counts as absent
              {8, OptInt32List{}}}),  // an empty array is present
      doc(2, {{5, true}, {6, OptStringList{"b", "a"}}}),
  };
  const DocStore store = build_docstore(fields, docs, std::nullopt, std::nullopt);
  ASSERT_EQ(store.doc_count, 3u);
  ASSERT_EQ(store.columns.size(), fields.size());

  // Object, object array and auto fields still get a column, of kind Bool, so that a column's
  // index stays equal to its field id. With no spill directory, the text field is a DictString
  // like the string field.
  const std::vector<DocColumn::Kind> kinds = {
      DocColumn::Kind::DictString,  DocColumn::Kind::DictString,    DocColumn::Kind::Int32,
      DocColumn::Kind::Int64,       DocColumn::Kind::Float64,       DocColumn::Kind::Bool,
      DocColumn::Kind::StringArray, DocColumn::Kind::StringArray,   DocColumn::Kind::Int32Array,
      DocColumn::Kind::Int64Array,  DocColumn::Kind::GeoPoint,      DocColumn::Kind::FloatArray,
      DocColumn::Kind::BoolArray,   DocColumn::Kind::GeoPointArray, DocColumn::Kind::Bool,
      DocColumn::Kind::Bool,        DocColumn::Kind::Bool,
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(store.columns[i].kind(), kinds[i]) << fields[i].name;
  }

  // Document 0 reads back every stored value except those of object and auto fields.
  auto d0 = store.get_document(0);
  ASSERT_TRUE(d0);
  schema::TypedDocument expected = docs[0];
  // The first 14 entries are fields 0 to 13. Cutting there removes the values of fields 14 and 16,
  // which the store does not keep.
  expected.field_ids.resize(14);
  expected.values.resize(14);
  EXPECT_EQ(*d0, expected);

  auto d1 = store.get_document(1);
  ASSERT_TRUE(d1);
  // Field 2 is gone because its int64 does not match the Int32 column. Field 8 stays, because an
  // empty array differs from no value.
  EXPECT_EQ(d1->field_ids, (std::vector<std::uint16_t>{8}));
  EXPECT_EQ(d1->values[0], FieldValue(OptInt32List{}));
  EXPECT_FALSE(store.columns[2].get(1));
  EXPECT_FALSE(store.columns[8].get(2));  // no field at all: none

  // Both occurrences of "a" share one code, the missing element keeps its place.
  const auto* ss = store.columns[6].as<DocColumn::StringArray>();
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->dictionary.to_vector(), (std::vector<std::string>{"a", "b"}));
  // Document 0 contributes "a", missing, "a" as 0, kNullCode, 0, and document 2 contributes "b",
  // "a" as 1, 0.
  EXPECT_EQ(ss->codes, (std::vector<std::uint32_t>{0, kNullCode, 0, 1, 0}));
  // The elements of document d lie between offsets d and d + 1: 0 to 3 for document 0, 3 to 3 for
  // document 1, which has none, and 3 to 5 for document 2.
  EXPECT_EQ(ss->offsets, (std::vector<std::uint32_t>{0, 3, 3, 5}));
  EXPECT_EQ(store.columns[2].get(0), FieldValue(std::int32_t{-7}));
  EXPECT_EQ(store.columns[5].get(2), FieldValue(true));
  // An empty string must come back as a value and not be taken for an absent field.
  EXPECT_EQ(store.columns[1].get(0), FieldValue(std::string()));
}

// A document's weight as JSON text comes from its columns' lengths without reading it: its
// strings' bytes, and a few bytes for each other value and member.
TEST(DocStore, DocumentBytesFollowTheStoredLengths) {
  const std::vector<schema::FieldDef> fields = {
      field("s", FieldType::String), field("ss", FieldType::StringArray),
      field("i", FieldType::Int64), field("f", FieldType::FloatArray)};
  const std::string large(100000, 'x');
  const std::string element(10000, 'y');
  std::vector<schema::TypedDocument> docs = {
      doc(0, {{0, large},
              {1, OptStringList{element, std::nullopt, element}},
              {2, std::int64_t{7}},
              {3, std::vector<float>{1, 2, 3}}}),
      doc(1, {{2, std::int64_t{1}}}),
  };
  const DocStore store = build_docstore(fields, docs, std::nullopt, std::nullopt);
  // 100000 + 2 × 10000 = 120000 bytes. The missing element between the two strings adds no string
  // bytes and falls within the slack allowed below.
  const std::uint64_t strings = large.size() + 2 * element.size();
  EXPECT_GE(store.document_bytes(0), strings);
  EXPECT_LE(store.document_bytes(0), strings + 256);
  EXPECT_GT(store.document_bytes(1), 0u);
  // This document holds a single integer, so the large strings of its neighbour must not show up
  // in its weight.
  EXPECT_LE(store.document_bytes(1), 64u);
  EXPECT_EQ(store.document_bytes(2), 0u) << "past the end";
}

TEST(DocStore, StringFieldNoDocumentHoldsIsEmpty) {
  const std::vector<schema::FieldDef> fields = {field("s", FieldType::String),
                                                field("n", FieldType::Int32)};
  // docs_with leaves out Null values, so all three documents start without fields. Document 1 then
  // gets a number, and the string field still has no value anywhere.
  auto docs = docs_with(3, [](std::uint32_t) { return FieldValue(); });
  docs[1] = doc(1, {{1, std::int32_t{4}}});
  // A directory and a key are passed, so spilling would be allowed; a column without values must
  // be Empty all the same.
  const DocStore store = build_docstore(fields, docs, "/nonexistent", "seg");
  EXPECT_EQ(store.columns[0].kind(), DocColumn::Kind::Empty);
  for (std::uint32_t d = 0; d < 3; ++d) EXPECT_FALSE(store.columns[0].get(d));
}

TEST(DocStore, EqualTextsShareOneEntry) {
  const std::vector<schema::FieldDef> fields = {field("s", FieldType::String)};
  auto docs = docs_with(10, [](std::uint32_t) { return FieldValue(std::string("same")); });
  const DocStore store = build_docstore(fields, docs, std::nullopt, std::nullopt);
  const auto* c = store.columns[0].as<DocColumn::DictString>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dictionary.size(), 1u);
  // Ten documents, each with code 0, the one dictionary entry.
  EXPECT_EQ(c->codes, std::vector<std::uint32_t>(10, 0));
}

TEST(DocStore, GetDocumentPastTheEndIsNone) {
  const std::vector<schema::FieldDef> fields = {field("n", FieldType::Int32)};
  auto docs = docs_with(2, [](std::uint32_t i) { return FieldValue(std::int32_t(i)); });
  const DocStore store = build_docstore(fields, docs, std::nullopt, std::nullopt);
  EXPECT_TRUE(store.get_document(1));
  EXPECT_FALSE(store.get_document(2));
  // A bounds check written as n + 1 <= doc_count would wrap to 0 for this number and wrongly let
  // it pass.
  EXPECT_FALSE(store.get_document(std::numeric_limits<std::uint32_t>::max()));
  EXPECT_FALSE(store.columns[0].get(2));

  // Without documents the store has no columns at all, not an empty one per field, so a caller
  // must not index `columns` by field id before checking.
  const DocStore empty = build_docstore(fields, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(empty.doc_count, 0u);
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_FALSE(empty.get_document(0));
}

TEST(DocStore, ThresholdParsing) {
  constexpr std::uint64_t kMiB = 1048576;
  // Values are in MiB. Anything that is not plain digits with an optional plus sign falls back to
  // the default of 256, including a leading space or a unit. The last number does fit 64 bits, but
  // multiplying it by 1048576 would overflow, so the result is held at the maximum.
  const struct {
    const char* value;
    std::uint64_t bytes;
  } cases[] = {
      {nullptr, 256 * kMiB},
      {"0", 0},
      {"64", 64 * kMiB},
      {"+64", 64 * kMiB},
      {"64MB", 256 * kMiB},
      {"-1", 256 * kMiB},
      {"", 256 * kMiB},
      {"+", 256 * kMiB},
      {"-", 256 * kMiB},
      {" 64", 256 * kMiB},
      {"99999999999999999999", 256 * kMiB},                                 // does not fit 64 bits
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},  // saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_text_mapped_threshold(c.value), c.bytes) << (c.value ? c.value : "(unset)");
  }
  // Shows that the "0" set at start-up has reached this process; the spill tests below depend on
  // it.
  EXPECT_EQ(text_mapped_threshold(), 0u);
}

// Three columns go through one build: a number, a text that spills, and a string field whose
// values are all empty and which therefore stays in memory.
TEST(DocStore, TextOverThresholdSpillsToBackingFile) {
  TempDir tmp;
  const auto text_dir = (tmp.path() / "text").string();
  const std::vector<schema::FieldDef> fields = {field("n", FieldType::Int32),
                                                field("body", FieldType::Text),
                                                field("blank", FieldType::String)};
  std::vector<schema::TypedDocument> docs;
  for (std::uint32_t i = 0; i < 12; ++i) {
    std::vector<std::pair<std::uint16_t, FieldValue>> values;
    // Documents 0, 3, 6 and 9 hold "alpha", document 4 holds no text, and the other seven hold
    // "beta gamma". That makes 11 values but 2 distinct texts.
    if (i != 4) values.emplace_back(1, std::string(i % 3 == 0 ? "alpha" : "beta gamma"));
    values.emplace_back(2, std::string());
    docs.push_back(doc(i, std::move(values)));
  }
  // The capture has to exist before the build, or the messages checked at the end would be missed.
  log::LogCapture capture;
  const DocStore store = build_docstore(fields, docs, text_dir, "seg7");

  const auto* text = store.columns[1].as<DocColumn::Text>();
  ASSERT_NE(text, nullptr);
  // The file name is made of the segment key, "_text_" and the field id, here 1 for `body`.
  const auto path = std::filesystem::path(text_dir) / "seg7_text_1.dat";
  EXPECT_EQ(text->path, path.string());
  // 5 + 10 = 15 bytes with no separator, so the texts can be told apart only through the column's
  // entries.
  EXPECT_EQ(read_all(path), "alphabeta gamma");  // each distinct text once
  EXPECT_EQ(text->entries.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Stored text may be read and written by the owner alone, whatever the umask of the test run
  // would allow.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(text_dir)) {
    EXPECT_EQ(e.path().extension(), ".dat") << "temporary left behind: " << e.path();
  }

  EXPECT_EQ(store.columns[1].get(3), FieldValue(std::string("alpha")));
  EXPECT_EQ(store.columns[1].get(5), FieldValue(std::string("beta gamma")));
  EXPECT_FALSE(store.columns[1].get(4));
  // All values empty: 0 bytes is not over a threshold of 0.
  EXPECT_EQ(store.columns[2].kind(), DocColumn::Kind::DictString);

  const auto over = capture.find("Text field exceeds threshold, using disk-backed mmap");
  // One message, although two string-like columns were built: `blank` must not be reported.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].target, "halvex::index::docstore");
  EXPECT_EQ(over[0].field("field_id"), "1");
  // Twelve documents less number 4. Repeated texts count here, unlike in dict_entries below.
  EXPECT_EQ(over[0].field("non_null_count"), "11");
  EXPECT_EQ(over[0].field("threshold_mb"), "0");
  const auto mapped = capture.find("Text column backed by mmap (disk-backed)");
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].field("dict_entries"), "2");
  EXPECT_EQ(mapped[0].field("file_bytes"), "15");
  EXPECT_EQ(mapped[0].field("path"), path.string());

  // The backing stays mapped while any copy of the column lives.
  DocColumn copy = store.columns[1];
  EXPECT_EQ(copy.get(0), FieldValue(std::string("alpha")));
}

TEST(DocStore, SegmentKeyWithDirectoriesSpillsBelowTextDir) {
  TempDir tmp;
  const std::vector<schema::FieldDef> fields = {field("body", FieldType::Text)};
  auto docs = docs_with(3, [](std::uint32_t i) { return FieldValue("t" + std::to_string(i)); });
  // The slashes in the key become directories below the text directory. TempDir makes just the top
  // one, so the build has to create the rest.
  const DocStore store =
      build_docstore(fields, docs, tmp.path().string(), "books/segments/gen_1/seg_00000000");
  ASSERT_EQ(store.columns[0].kind(), DocColumn::Kind::Text);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "books/segments/gen_1/seg_00000000_text_0.dat"));
  EXPECT_EQ(store.columns[0].get(1), FieldValue(std::string("t1")));
}

TEST(DocStore, NoSpillWithoutDirectoryOrKey) {
  const std::vector<schema::FieldDef> fields = {field("body", FieldType::Text)};
  auto docs = docs_with(3, [](std::uint32_t) { return FieldValue(std::string("x")); });
  // The text is over the threshold of 0 in both calls, so the missing directory or key is the sole
  // reason for staying in memory.
  EXPECT_EQ(build_docstore(fields, docs, std::nullopt, "k").columns[0].kind(),
            DocColumn::Kind::DictString);
  EXPECT_EQ(build_docstore(fields, docs, "/tmp", std::nullopt).columns[0].kind(),
            DocColumn::Kind::DictString);
}

TEST(DocStore, FailedSpillLogsErrorAndKeepsColumnInMemory) {
  TempDir tmp;
  // A regular file stands where a directory is needed, so creating "text" below it fails.
  const auto blocker = tmp.path() / "file";
  std::ofstream(blocker) << "not a directory";
  const std::vector<schema::FieldDef> fields = {field("body", FieldType::Text)};
  auto docs = docs_with(3, [](std::uint32_t i) { return FieldValue("t" + std::to_string(i)); });

  // The first pair fails in the file system. The other three have a usable directory but a key
  // that would lead out of it: "a/../../escape" comes down to "../escape", and the last one is
  // absolute.
  for (const auto& [dir, key] : {std::pair{(blocker / "text").string(), std::string("seg")},
                                 std::pair{tmp.path().string(), std::string("../escape")},
                                 std::pair{tmp.path().string(), std::string("a/../../escape")},
                                 std::pair{tmp.path().string(), std::string("/abs/seg")}}) {
    log::LogCapture capture;
    const DocStore store = build_docstore(fields, docs, dir, key);
    ASSERT_EQ(store.columns[0].kind(), DocColumn::Kind::DictString) << key;
    // A failed spill must cost no data: the values stay readable from memory.
    EXPECT_EQ(store.columns[0].get(2), FieldValue(std::string("t2")));
    const auto failed = capture.find("create text backing file");
    ASSERT_EQ(failed.size(), 1u) << key;
    EXPECT_EQ(failed[0].level, log::Level::Error);
  }
  // This is where "../escape" and "a/../../escape" would have put their file, one level above the
  // temporary directory.
  EXPECT_FALSE(std::filesystem::exists(tmp.path().parent_path() / "escape_text_0.dat"));
}

TEST(DocStore, EstimateFollowsCapacities) {
  const std::vector<schema::FieldDef> fields = {field("n", FieldType::Int64),
                                                field("s", FieldType::String)};
  auto docs = docs_with(4, [](std::uint32_t i) { return FieldValue(std::int64_t(i)); });
  DocStore store = build_docstore(fields, docs, std::nullopt, std::nullopt);
  // The estimate counts capacity, so spare room left by growing vectors would make the exact sum
  // below fail.
  store.shrink_to_fit();
  // A fixed size per bitmap keeps the expected sum independent of how Roaring stores its data.
  const auto r = [](const Roaring&) -> std::uint64_t { return 64; };
  // 80 + ids (4 × (16 + 5)) + languages (4) + int64 column (64 + 4 × 8) + empty column (0).
  EXPECT_EQ(store.estimate_bytes(r), 80u + 4 * 21 + 4 + 64 + 32);
}

}  // namespace
}  // namespace halvex::index
