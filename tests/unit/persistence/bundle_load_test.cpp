// load_index_bundle: manifest layouts, the older layout, deletion masks and quarantine.
#include "persistence/bundle_load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <roaring/roaring.hh>

#include "bundle_test_support.hpp"
#include "common/base64.hpp"
#include "common/container_file.hpp"
#include "common/roaring_portable.hpp"
#include "persistence/manifest.hpp"
#include "persistence/segment_generation.hpp"

namespace halvex::persistence {
namespace {

using namespace testing;

std::shared_ptr<const schema::Schema> no_schema() {
  return std::make_shared<const schema::Schema>();
}

void write_manifest(const TaggedTempDir& dir, const SegmentsManifest& m) {
  fs::create_directories(segments_dir(dir.str(), "c"));
  ASSERT_TRUE(write_manifest_file(segments_dir(dir.str(), "c") + "/manifest.bin", m));
}

std::string mask_of(std::initializer_list<std::uint32_t> docs) {
  Roaring r;
  for (auto d : docs) r.add(d);
  return common::base64_encode(common::write_roaring_portable(r));
}

TEST(BundleLoadTest, NothingStored) {
  TaggedTempDir dir("load");
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(BundleLoadTest, RoundTripWithPersistBundle) {
  TaggedTempDir dir("load");
  auto b = bundle_of({4, 6});
  b.deleted[1].add(0);
  b.deleted[1].add(5);
  ASSERT_TRUE(persist_bundle(dir.str(), "c", b, fake_save));
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->segments.size(), 2u);
  EXPECT_EQ((*r)->generation, 1u);
  EXPECT_TRUE((*r)->persisted);
  EXPECT_EQ((*r)->doc_count, 8u);
  EXPECT_EQ((*r)->deleted[1], b.deleted[1]);
  EXPECT_EQ((*r)->segments[1]->doc_offset, 0u);  // loaded segments start at 0
}

TEST(BundleLoadTest, GenerationZeroReadsOldSegmentDirectoriesAndMasks) {
  TaggedTempDir dir("load");
  for (std::uint32_t i = 0; i < 13; ++i) {
    ASSERT_TRUE(fake_save(dir.str(), segment_key("c", 0, i), *segment_of(2)));
  }
  SegmentsManifest m;
  m.segment_count = 13;
  m.base_doc_ids.assign(13, 0);
  m.doc_counts.assign(13, 2);
  // Shorter than the count, "" for segment 1, a mask deleting more than the segment holds.
  m.deleted_per_segment_b64 = {mask_of({1}), "", mask_of({0, 1, 2, 3})};
  write_manifest(dir, m);
  // An older-layout index beside a manifest is ignored.
  ASSERT_TRUE(fake_save(dir.str(), "c", *segment_of(100)));
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->segments.size(), 13u);
  EXPECT_EQ((*r)->generation, 0u);
  EXPECT_EQ((*r)->doc_count, 1u + 2u + 0u + 10u * 2u);
  EXPECT_EQ((*r)->deleted.size(), 13u);
}

TEST(BundleLoadTest, OlderLayoutLoadsAsOneUnpersistedSegment) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(fake_save(dir.str(), "c", *segment_of(9)));
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->segments.size(), 1u);
  EXPECT_EQ((*r)->generation, 0u);
  EXPECT_FALSE((*r)->persisted);
  EXPECT_EQ((*r)->doc_count, 9u);
}

TEST(BundleLoadTest, ErrorTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> masks;
    std::uint64_t count;
    ErrorKind kind;
    std::string message_start;
  } cases[] = {
      {"bad base64",
       {mask_of({}), "!!"},
       2,
       ErrorKind::InvalidData,
       "base64 decode failed for deletion mask 1: "},
      {"bad padding",
       {"QQ="},
       2,
       ErrorKind::InvalidData,
       "base64 decode failed for deletion mask 0: "},
      {"not a bitmap",
       {common::base64_encode(std::string_view("abc"))},
       2,
       ErrorKind::InvalidData,
       "deletion mask 0: "},
      {"missing segment", {}, 3, ErrorKind::NotFound, "segment 2 of `c` is missing on disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedTempDir dir("load");
    for (std::uint32_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(fake_save(dir.str(), segment_key("c", 5, i), *segment_of(1)));
    }
    SegmentsManifest m;
    m.segment_count = c.count;
    m.generation = 5;
    m.deleted_per_segment_b64 = c.masks;
    write_manifest(dir, m);
    auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
  }
}

TEST(BundleLoadTest, BadManifestIsInvalidData) {
  TaggedTempDir dir("load");
  fs::create_directories(segments_dir(dir.str(), "c"));
  ASSERT_TRUE(common::write_container_file(segments_dir(dir.str(), "c") + "/manifest.bin",
                                           R"({"segment_count":1})"));
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(r.error().message.starts_with("missing field `base_doc_ids`")) << r.error().message;
}

TEST(BundleLoadTest, EmptyManifestGivesOneEmptySegment) {
  TaggedTempDir dir("load");
  write_manifest(dir, SegmentsManifest{});
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->segments.size(), 1u);
  EXPECT_FALSE((*r)->persisted);
}

TEST(BundleLoadTest, CorruptSegmentIsQuarantinedNotDeleted) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1, 1}), fake_save));
  const fs::path seg1 = fs::path(segments_dir(dir.str(), "c")) / "gen_1" / "seg_00000001";
  std::ofstream(seg1 / "count", std::ios::trunc) << "corrupt";
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "segment 1 of `c` is missing on disk");
  EXPECT_FALSE(fs::exists(seg1));
  int moved = 0;
  for (const auto& e : fs::directory_iterator(dir.path / "indexes" / "c")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("seg_00000001.corrupt-")) {
      ++moved;
      EXPECT_TRUE(fs::exists(e.path() / "count"));
    }
  }
  EXPECT_EQ(moved, 1);
}

TEST(BundleLoadTest, CorruptOlderLayoutIsMovedAsideAndReadsAsNothingStored) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(fake_save(dir.str(), "c", *segment_of(3)));
  std::ofstream(dir.path / "indexes" / "c" / "count", std::ios::trunc) << "corrupt";
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir.path / "indexes" / "c")) {
    if (e.path().filename().string().starts_with("c.corrupt-")) {
      kept = fs::exists(e.path() / "count") && fs::is_directory(e.path() / "columnstore");
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fs::exists(dir.path / "indexes" / "c" / "columnstore"));
}

TEST(BundleLoadTest, EnvironmentErrorTouchesNothing) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1}), fake_save));
  SegmentLoader denied = [](const std::string&, const std::string&,
                            const schema::Schema&) -> Result<std::optional<index::IndexSegment>> {
    return fail(Error::from_errno(24, "open: "));  // EMFILE
  };
  auto r = load_index_bundle(dir.str(), "c", no_schema(), denied);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, 24);
  EXPECT_TRUE(fs::exists(fs::path(segments_dir(dir.str(), "c")) / "gen_1" / "seg_00000000"));
}

TEST(BundleLoadTest, PathNamesAreCheckedFirst) {
  TaggedTempDir dir("load");
  auto r = load_index_bundle(dir.str(), "../c", no_schema(), fake_load);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
}

}  // namespace
}  // namespace halvex::persistence
