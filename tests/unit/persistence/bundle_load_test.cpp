// load_index_bundle: manifest layouts, the older layout, deletion masks and quarantine.
#include "persistence/bundle_load.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <roaring/roaring.hh>

#include "bundle_test_support.hpp"
#include "common/base64.hpp"
#include "common/container_file.hpp"
#include "common/file_io.hpp"
#include "common/log_capture.hpp"
#include "common/roaring_portable.hpp"
#include "persistence/manifest.hpp"
#include "persistence/segment_generation.hpp"

namespace halvex::persistence {
namespace {

using namespace testing;

// Drives load_index_bundle over temporary directories filled by persist_bundle or by hand, with
// fake segment save and load functions. A load ends in one of three ways: an error, success
// without a bundle, or a bundle. The tests show what leads to each: damaged files are moved aside
// and the load goes on, while an absent segment or a system error stops it with the files
// untouched. Where a save function is passed, a load that lost segments writes the kept ones as a
// new generation, so several tests load twice.
std::shared_ptr<const schema::Schema> no_schema() {
  return std::make_shared<const schema::Schema>();
}

// The segments directory is made first because the manifest is written into it. A failed ASSERT
// here leaves only this helper; the calling test goes on.
void write_manifest(const TaggedTempDir& dir, const SegmentsManifest& m) {
  fs::create_directories(segments_dir(dir.str(), "c"));
  ASSERT_TRUE(write_manifest_file(segments_dir(dir.str(), "c") + "/manifest.bin", m));
}

// Gives the text form in which a manifest stores a deletion mask. An empty list gives the encoding
// of an empty bitmap, which is not an empty string.
std::string mask_of(std::initializer_list<std::uint32_t> docs) {
  Roaring r;
  for (auto d : docs) r.add(d);
  return common::base64_encode(common::write_roaring_portable(r));
}

// Two levels to read: the result is a success and the optional in it is empty. A new collection is
// therefore not an error.
TEST(BundleLoadTest, NothingStored) {
  TaggedTempDir dir("load");
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(BundleLoadTest, RoundTripWithPersistBundle) {
  TaggedTempDir dir("load");
  auto b = bundle_of({4, 6});
  // Two of the ten documents are deleted, both in the second segment, so the loaded bundle has to
  // count 8. Mask positions are local to their segment.
  b.deleted[1].add(0);
  b.deleted[1].add(5);
  ASSERT_TRUE(persist_bundle(dir.str(), "c", b, fake_save));
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->segments.size(), 2u);
  // The first save of a collection writes generation 1, which is why the tests below look for its
  // segments under gen_1.
  EXPECT_EQ((*r)->generation, 1u);
  EXPECT_TRUE((*r)->persisted);
  EXPECT_EQ((*r)->doc_count, 8u);
  EXPECT_EQ((*r)->deleted[1], b.deleted[1]);
  EXPECT_EQ((*r)->segments[1]->doc_offset, 0u);  // loaded segments start at 0
}

// A name is removed if it has digits between "manifest.bin." and ".tmp", such as 17 or 0. A
// letter, an empty part, no part at all or another file stem keeps the file.
TEST(BundleLoadTest, TemporaryManifestsOfAnInterruptedSaveAreRemovedAndNothingElse) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({3}), fake_save));
  const fs::path segments = segments_dir(dir.str(), "c");
  // name -> whether the load removes it
  const std::vector<std::pair<std::string, bool>> files = {
      {"manifest.bin.17.tmp", true},   {"manifest.bin.0.tmp", true},
      {"manifest.bin.x.tmp", false},   {"manifest.bin..tmp", false},
      {"manifest.bin.tmp", false},     {"other.bin.3.tmp", false},
  };
  for (const auto& [name, removed] : files) std::ofstream(segments / name) << "partial";
  // A directory of the temporary form is not one of those files.
  fs::create_directories(segments / "manifest.bin.9.tmp");
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->doc_count, 3u);
  // The flag says removed, so the file must exist exactly when it is false.
  for (const auto& [name, removed] : files) EXPECT_EQ(fs::exists(segments / name), !removed) << name;
  EXPECT_TRUE(fs::is_directory(segments / "manifest.bin.9.tmp"));
  EXPECT_TRUE(fs::exists(segments / "manifest.bin"));
}

TEST(BundleLoadTest, GenerationZeroReadsOldSegmentDirectoriesAndMasks) {
  TaggedTempDir dir("load");
  // The segments are saved directly under generation 0 keys, since persist_bundle starts at
  // generation 1 and would not produce this layout.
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
  // Segment 0 has one of its two documents left and segment 1 both. Segment 2's mask names four
  // documents where it holds two, which counts as 0 and does not go below. The ten segments
  // without a mask entry count in full, for 23 in all.
  EXPECT_EQ((*r)->doc_count, 1u + 2u + 0u + 10u * 2u);
  // The manifest has three masks and the bundle thirteen: the missing ones are filled in, so that
  // a mask can be looked up by segment index.
  EXPECT_EQ((*r)->deleted.size(), 13u);
}

TEST(BundleLoadTest, OlderLayoutLoadsAsOneUnpersistedSegment) {
  TaggedTempDir dir("load");
  // The segment is stored under the collection's own key, with no manifest beside it.
  ASSERT_TRUE(fake_save(dir.str(), "c", *segment_of(9)));
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->segments.size(), 1u);
  EXPECT_EQ((*r)->generation, 0u);
  // Not persisted, although it came from disk: the data is not yet stored in the manifest layout.
  EXPECT_FALSE((*r)->persisted);
  EXPECT_EQ((*r)->doc_count, 9u);
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(std::move(name));
  }
  return out;
}

TEST(BundleLoadTest, ADamagedManifestIsMovedAsideWithAnErrorAndNothingLoads) {
  // Each case damages one layer: the container, the JSON in it, the base64 text of a mask, or the
  // bitmap in that text. In "bad base64" the first mask is valid and the second is not. "QQ=" is
  // one padding sign short of "QQ==".
  struct Case {
    const char* name;
    std::string container;  // the manifest file's payload, or empty for a whole manifest
    std::vector<std::string> masks;
    bool raw_garbage = false;
    std::string error_start;
  } cases[] = {
      {"not a container", "", {}, true, ""},
      {"missing field", R"({"segment_count":1})", {}, false, "missing field `base_doc_ids`"},
      {"bad base64", "", {mask_of({}), "!!"}, false, "base64 decode failed for deletion mask 1: "},
      {"bad padding", "", {"QQ="}, false, "base64 decode failed for deletion mask 0: "},
      {"not a bitmap",
       "",
       {common::base64_encode(std::string_view("abc"))},
       false,
       "deletion mask 0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedTempDir dir("load");
    for (std::uint32_t i = 0; i < 2; ++i) {
      // Both segments named by the manifest are there and readable, so what goes wrong can only
      // come from the manifest.
      ASSERT_TRUE(fake_save(dir.str(), segment_key("c", 5, i), *segment_of(1)));
    }
    const fs::path manifest = fs::path(segments_dir(dir.str(), "c")) / "manifest.bin";
    // The raw bytes come first because the container text is empty in that case too. With neither
    // set, a well-formed manifest is written around the masks of the case.
    if (c.raw_garbage) {
      std::ofstream(manifest, std::ios::binary) << "garbage";
    } else if (!c.container.empty()) {
      ASSERT_TRUE(common::write_container_file(manifest.string(), c.container));
    } else {
      SegmentsManifest m;
      m.segment_count = 2;
      m.generation = 5;
      m.deleted_per_segment_b64 = c.masks;
      write_manifest(dir, m);
    }
    log::LogCapture capture("error");
    auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
    ASSERT_TRUE(r) << r.error().message;
    // The caller sees the same as for an empty collection, a success without a bundle. The
    // captured error event is what tells the two apart.
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(manifest));
    // The file is renamed in its own directory and not deleted, so its contents can still be
    // examined.
    EXPECT_EQ(names_starting(manifest.parent_path(), "manifest.bin.corrupt-").size(), 1u);
    auto events = capture.find("Corrupt segment manifest moved aside; the collection starts empty");
    ASSERT_EQ(events.size(), 1u);
  }
}

TEST(BundleLoadTest, AnEmptyManifestFileIsDamaged) {
  TaggedTempDir dir("load");
  fs::create_directories(segments_dir(dir.str(), "c"));
  const fs::path manifest = fs::path(segments_dir(dir.str(), "c")) / "manifest.bin";
  // Opening the stream creates the file and nothing is written to it, which leaves zero bytes.
  std::ofstream(manifest, std::ios::binary).flush();
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  // An empty file is not taken for an absent manifest: the outcome is also no bundle, but the file
  // is moved aside.
  EXPECT_FALSE(*r);
  EXPECT_EQ(names_starting(manifest.parent_path(), "manifest.bin.corrupt-").size(), 1u);
}

TEST(BundleLoadTest, EmptyManifestGivesOneEmptySegment) {
  TaggedTempDir dir("load");
  write_manifest(dir, SegmentsManifest{});
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  // A manifest without segments still gives a bundle, with one segment in it, unlike the case
  // where no manifest exists.
  EXPECT_EQ((*r)->segments.size(), 1u);
  EXPECT_FALSE((*r)->persisted);
}

TEST(BundleLoadTest, ACorruptSegmentIsQuarantinedAndTheOthersServe) {
  TaggedTempDir dir("load");
  auto b = bundle_of({3, 5, 7});
  // After the deletions 3, 4 and 6 documents are live. The numbers differ, so the checks below can
  // tell which segment was lost and which were kept.
  b.deleted[1].add(0);  // segment 1 holds 4 live documents
  b.deleted[2].add(6);
  ASSERT_TRUE(persist_bundle(dir.str(), "c", b, fake_save));
  const fs::path seg1 = fs::path(segments_dir(dir.str(), "c")) / "gen_1" / "seg_00000001";
  // Overwrites the file the fake loader reads, so the segment is there but unreadable. Removing it
  // would make it absent, which stops the load.
  std::ofstream(seg1 / "count", std::ios::trunc) << "corrupt";
  log::LogCapture capture("error");
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load, fake_save);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  ASSERT_EQ((*r)->segments.size(), 2u);
  EXPECT_EQ((*r)->segments[0]->doc_count(), 3u);
  // The third segment moves up to index 1, and its mask has to move with it. Under the old
  // numbering segment 1's mask would hide document 0 of the wrong segment.
  EXPECT_EQ((*r)->segments[1]->doc_count(), 7u);
  EXPECT_EQ((*r)->deleted[1], b.deleted[2]);  // masks stay with their segments
  EXPECT_EQ((*r)->doc_count, 3u + 6u);
  EXPECT_FALSE((*r)->persisted);  // the next save writes a new generation
  // The returned bundle stays at generation 0 even though the load has written the kept segments
  // to disk. The second load below sees them as generation 2.
  EXPECT_EQ((*r)->generation, 0u);
  auto lost = capture.find("Index segments lost; serving the remaining segments");
  ASSERT_EQ(lost.size(), 1u);
  // The loss is counted in live documents: the segment held 5 and one was already deleted, so 4
  // are reported.
  EXPECT_EQ(lost[0].field("docs_lost"), "4");
  EXPECT_EQ(lost[0].field("segments_lost"), "1");
  EXPECT_EQ(lost[0].field("segments_kept"), "2");

  EXPECT_FALSE(fs::exists(seg1));
  // The damaged segment goes to the index directory, outside gen_1. Saving the kept segments
  // removes gen_1, and a copy left inside would go with it.
  auto moved = names_starting(dir.path / "indexes" / "c", "seg_00000001.corrupt-");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path / "indexes" / "c" / moved[0] / "count"));

  // The load saved the kept segments as a new generation: loaded again, nothing is missing
  // and nothing is reported, the kept documents and their masks serve as before.
  capture.clear();
  auto again = load_index_bundle(dir.str(), "c", no_schema(), fake_load, fake_save);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(*again);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE((*again)->persisted);
  // One above the generation the damaged manifest set had, so the new segments do not overwrite
  // the old ones while they are being written.
  EXPECT_EQ((*again)->generation, 2u);
  ASSERT_EQ((*again)->segments.size(), 2u);
  EXPECT_EQ((*again)->doc_count, 9u);
  EXPECT_EQ((*again)->deleted[1], b.deleted[2]);
  EXPECT_FALSE(fs::exists(fs::path(segments_dir(dir.str(), "c")) / "gen_1"));
  // The quarantined directory stays where it was moved.
  EXPECT_EQ(names_starting(dir.path / "indexes" / "c", "seg_00000001.corrupt-").size(), 1u);
}

TEST(BundleLoadTest, AFailedSaveAfterALossLeavesTheLossToBeFoundAgain) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({3, 5}), fake_save));
  std::ofstream(fs::path(segments_dir(dir.str(), "c")) / "gen_1" / "seg_00000000" / "count",
                std::ios::trunc)
      << "corrupt";
  {
    // Declared before the scope object that installs it, so it is still alive when that object is
    // destroyed. The block ends before the second load, which has to run on the normal file
    // access.
    common::FaultyFileIo faulty;
    faulty.fail_rename_at = 1;  // the new manifest's rename
    common::ScopedFileIo installed(faulty);
    log::LogCapture capture("warn");
    auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load, fake_save);
    // The failed save is logged and does not fail the load: the caller still gets the 5 documents
    // of the second segment.
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->doc_count, 5u);
    EXPECT_EQ(capture.find("Failed to save the segments kept after a loss").size(), 1u);
  }
  // The quarantined segment is now absent: the next load stops on it.
  auto again = load_index_bundle(dir.str(), "c", no_schema(), fake_load, fake_save);
  // The old manifest is still in place and names gen_1/seg_00000000, which the first load moved
  // away. The loss thus shows up as an absent segment instead of passing unnoticed.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
  EXPECT_NE(again.error().message.find("gen_1/seg_00000000"), std::string::npos);
}

// Segments the manifest names that are not there (pruned, deleted): the load stops and every
// file stays as it was, the manifest, the other generations and a corrupt segment beside
// them included; nothing is saved over the loss.
TEST(BundleLoadTest, AnAbsentSegmentFailsTheLoadAndTouchesNothing) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({3, 5, 7}), fake_save));
  const fs::path segs = segments_dir(dir.str(), "c");
  // A corrupt segment alone would be moved aside. Here it has to stay, because segments 1 and 2
  // are absent and the load must change nothing.
  std::ofstream(segs / "gen_1" / "seg_00000000" / "count", std::ios::trunc) << "corrupt";
  fs::remove_all(segs / "gen_1" / "seg_00000001");
  // The directory of segment 2 stays and only its columnstore goes, which is enough for the
  // segment to count as missing.
  fs::remove_all(segs / "gen_1" / "seg_00000002" / "columnstore");
  fs::create_directories(segs / "gen_7");  // an orphan a save would prune
  // Relative names of everything below the directory, sorted so that two listings can be compared.
  // It shows moved, new and deleted entries but not changed contents, so the manifest's bytes are
  // compared separately.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
      names.push_back(fs::relative(e.path(), dir.path).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  std::ifstream in(segs / "manifest.bin", std::ios::binary);
  const std::string manifest((std::istreambuf_iterator<char>(in)), {});
  log::LogCapture capture("warn");

  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load, fake_save);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  // The message lists both missing segments in order, not just the first, and leaves out segment
  // 0, which is corrupt but present.
  EXPECT_EQ(r.error().message, fmt::format("index segments named by {} are missing: {}, {}",
                                           (segs / "manifest.bin").string(),
                                           (segs / "gen_1" / "seg_00000001").string(),
                                           (segs / "gen_1" / "seg_00000002").string()));
  EXPECT_EQ(listing(), before);
  std::ifstream again(segs / "manifest.bin", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), manifest);
  // Nothing was moved or saved, so there is no event at warning level or above. The returned error
  // is the one report.
  EXPECT_TRUE(capture.events().empty());
}

TEST(BundleLoadTest, EverySegmentLostGivesAnEmptyBundle) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({2}), fake_save));
  std::ofstream(fs::path(segments_dir(dir.str(), "c")) / "gen_1" / "seg_00000000" / "count",
                std::ios::trunc)
      << "corrupt";
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load, fake_save);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  // With no segment left the bundle gets one empty segment, the same shape as for a manifest
  // without segments.
  EXPECT_EQ((*r)->segments.size(), 1u);
  EXPECT_EQ((*r)->doc_count, 0u);
  EXPECT_FALSE((*r)->persisted);
  // The empty bundle was saved: the next load reports nothing lost.
  log::LogCapture capture("error");
  auto again = load_index_bundle(dir.str(), "c", no_schema(), fake_load, fake_save);
  // Both levels are tested: the load succeeds and there is a bundle. The old manifest would have
  // named the moved segment and made this load fail.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->doc_count, 0u);
  EXPECT_TRUE(capture.events().empty());
}

TEST(BundleLoadTest, CorruptOlderLayoutIsMovedAsideAndReadsAsNothingStored) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(fake_save(dir.str(), "c", *segment_of(3)));
  std::ofstream(dir.path / "indexes" / "c" / "count", std::ios::trunc) << "corrupt";
  // The older layout has a single segment, so losing it leaves nothing to serve and no bundle is
  // returned.
  auto r = load_index_bundle(dir.str(), "c", no_schema(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir.path / "indexes" / "c")) {
    if (e.path().filename().string().starts_with("c.corrupt-")) {
      // The count file and the columnstore have to arrive in the same quarantine directory, so
      // that the segment stays whole.
      kept = fs::exists(e.path() / "count") && fs::is_directory(e.path() / "columnstore");
    }
  }
  EXPECT_TRUE(kept);
  // The old place is cleared too, otherwise the next load would meet the same damaged index again.
  EXPECT_FALSE(fs::exists(dir.path / "indexes" / "c" / "columnstore"));
}

TEST(BundleLoadTest, EnvironmentErrorTouchesNothing) {
  TaggedTempDir dir("load");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1}), fake_save));
  // Fails for any segment with a system error. Such an error tells nothing about the state of the
  // files, so it must not lead to quarantine.
  SegmentLoader denied = [](const std::string&, const std::string&,
                            const schema::Schema&) -> Result<std::optional<index::IndexSegment>> {
    return fail(Error::from_errno(24, "open: "));  // EMFILE
  };
  auto r = load_index_bundle(dir.str(), "c", no_schema(), denied);
  ASSERT_FALSE(r);
  // The error number reaches the caller unchanged.
  EXPECT_EQ(r.error().os_error, 24);
  EXPECT_TRUE(fs::exists(fs::path(segments_dir(dir.str(), "c")) / "gen_1" / "seg_00000000"));
}

TEST(BundleLoadTest, PathNamesAreCheckedFirst) {
  TaggedTempDir dir("load");
  auto r = load_index_bundle(dir.str(), "../c", no_schema(), fake_load);
  // The directory is empty, so without the name check this would end like NothingStored, in a
  // success. "../c" would also lead out of the directory that holds the indexes.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
}

}  // namespace
}  // namespace halvex::persistence
