// Damaged, truncated and missing component files: every load fails cleanly or succeeds, and
// never reads outside a buffer (run under the sanitizer build).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/log_capture.hpp"
#include "persistence/filter_files.hpp"
#include "persistence/segment_load.hpp"
#include "persistence/segment_save.hpp"
#include "persistence/sort_files.hpp"
#include "segment_fixture.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;
using testing::every_kind_schema;
using testing::files_below;
using testing::random_segment;
using testing::TempDir;

// Saves random segments, damages or removes their files on disk, and checks what a load then
// returns. SavedSegment owns the temporary directory, and its load reads the files afresh on each
// call, so a test alters a file between two loads and sees the effect. Tests that damage many
// files write the good bytes back before the next file, so that only one file is bad at a time.
// The random generators have fixed seeds, which makes a failure repeatable. The last tests turn to
// the saving side: blocked paths, and files that a later save must remove.
constexpr const char* kRel = "books/segments/gen_1/seg_00000000";

// A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& p, const std::string& bytes) {
  // Truncation matters when the damaged copy is shorter than the file: otherwise the old tail
  // would stay and the file would not be cut at all. The stream closes on return, so a load that
  // follows sees all the bytes.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A saved segment of `n` documents in a fresh directory.
struct SavedSegment {
  TempDir tmp;
  fs::path dir;
  // The save is checked with EXPECT because the ASSERT macros return from the enclosing function
  // and cannot be used in a constructor.
  explicit SavedSegment(std::size_t n = 120, std::uint32_t seed = 7) {
    auto seg = random_segment(seed, n);
    EXPECT_TRUE(save_segment(tmp.path(), kRel, seg));
    dir = segment_dir_path(tmp.path(), kRel);
  }
  // There are two layers to the result: the outer one fails on damaged files, while the inner
  // optional is empty when the directory holds no segment.
  Result<std::optional<index::IndexSegment>> load() const {
    return load_segment(tmp.path(), kRel, every_kind_schema());
  }
};

bool is_raw_inverted_file(const fs::path& p) {
  const std::string name = p.filename().string();
  // Damage to these files can go unnoticed, for instance in a frequency value, so the test that
  // demands an error for a flipped bit skips them.
  return name.ends_with("_bitmaps.bin") || name.ends_with("_freqs.bin");
}

TEST(SegmentFiles, OptionalComponentsMayBeMissing) {
  SavedSegment s;
  fs::remove(s.dir / "prefix_map.bin");
  // Removing a path that does not exist is no error for fs::remove, so this line holds whether or
  // not the file is there.
  fs::remove(s.dir / "bitmaps.bin");  // never written for a built segment
  fs::remove_all(s.dir / "inverted");
  auto loaded = s.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  EXPECT_TRUE((*loaded)->prefix_map.words.empty());
  EXPECT_TRUE((*loaded)->inverted.empty());
  EXPECT_FALSE((*loaded)->dense_bitmaps);
}

TEST(SegmentFiles, MissingRequiredComponentIsCorrupt) {
  for (const char* name : {"geo.bin", "sort_indexes.bin", "prefix_fst.bin", "all_docs.bin",
                           "vectors.bin", "string_filters.bin", "columnstore/ids.bin"}) {
    SCOPED_TRACE(name);
    // A new segment for each name keeps it to one missing file per load.
    SavedSegment s(30);
    fs::remove(s.dir / name);
    log::LogCapture logs("warn");
    auto loaded = s.load();
    ASSERT_FALSE(loaded);
    // The segment loader turns a missing file into InvalidData, although the component loader
    // reports Io with ENOENT, as the end of this test shows.
    EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidData) << loaded.error().message;
    // The caller quarantines and reports the loss: nothing is logged or removed here.
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(fs::exists(s.dir / "columnstore" / "meta.bin"));
  }
  // The component loader itself reports the read error unchanged.
  SavedSegment s(5);
  fs::remove(s.dir / "sort_indexes.bin");
  auto sort = load_sort_indexes(s.dir.string());
  ASSERT_FALSE(sort);
  EXPECT_EQ(sort.error().kind, ErrorKind::Io);
  EXPECT_EQ(sort.error().os_error, ENOENT);
}

TEST(SegmentFiles, FirstDamagedComponentInTableOrderIsReported) {
  SavedSegment s(30);
  for (const char* name : {"all_docs.bin", "string_filters.bin"}) {
    std::string b = read_bytes(s.dir / name);
    // XOR with a nonzero value is certain to change the byte, whatever it was.
    b[b.size() - 1] ^= 0x55;
    write_bytes(s.dir / name, b);
  }
  auto loaded = s.load();
  ASSERT_FALSE(loaded);
  auto direct = load_string_filters(s.dir.string());
  ASSERT_FALSE(direct);
  // The expected text comes from the component's own loader, so the test fixes which of the two
  // damaged files is reported without fixing the wording.
  EXPECT_EQ(loaded.error().message, direct.error().message);
}

TEST(SegmentFiles, FlippedByteInAnyContainerIsInvalidData) {
  SavedSegment base;
  // The first star opens the Result and the second the optional; the segment is moved out because
  // the temporary ends with this statement.
  const auto baseline = std::move(**base.load());
  std::mt19937 rng(11);
  for (const fs::path& file : files_below(base.dir)) {
    if (is_raw_inverted_file(file)) continue;
    SCOPED_TRACE(file.string());
    const std::string good = read_bytes(file);
    for (int trial = 0; trial < 4; ++trial) {
      std::string bad = good;
      const std::size_t at = rng() % bad.size();
      // Exactly one bit of one byte changes, so the copy always differs from the original. For
      // example, 0x41 with bit 3 flipped becomes 0x49.
      bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
      write_bytes(file, bad);
      auto loaded = base.load();
      if (loaded) {
        // A changed LZ4 match offset can copy identical bytes: the CRC then proves the
        // payload unchanged. Anything else must fail.
        ASSERT_TRUE(loaded->has_value());
        for (std::uint32_t d = 0; d < baseline.doc_count(); ++d) {
          ASSERT_EQ((*loaded)->docs.get_document(d), baseline.docs.get_document(d));
        }
        continue;
      }
      EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidData) << loaded.error().message;
    }
    // Without this the next file's trials would fail on account of this file's damage and prove
    // nothing.
    write_bytes(file, good);
  }
  // A last clean load confirms that each file was restored.
  ASSERT_TRUE(base.load());
}

// Seeded: truncated and bit-flipped copies of every component file, raw files included, load
// or fail but never read outside a buffer (the sanitizer build checks the reads).
TEST(SegmentFiles, TruncatedAndFlippedFilesNeverReadOutside) {
  SavedSegment base(200, 3);
  const std::uint32_t seed = 1234;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const fs::path& file : files_below(base.dir)) {
    SCOPED_TRACE(file.string());
    const std::string good = read_bytes(file);
    for (int trial = 0; trial < 12; ++trial) {
      std::string bad = good;
      // Trials 0, 3, 6 and 9 cut the file and the other eight flip bits. The "+ 1" allows any
      // length from zero to the full size, and keeps the modulus from being zero for an empty
      // file.
      if (trial % 3 == 0) {
        bad.resize(rng() % (bad.size() + 1));
      } else {
        // One to three flips are made. Two may hit the same bit and cancel out, so an undamaged
        // copy is possible here and has to load.
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !bad.empty(); --k) {
          const std::size_t at = rng() % bad.size();
          bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
        }
      }
      write_bytes(file, bad);
      auto loaded = base.load();
      if (!loaded) {
        EXPECT_TRUE(loaded.error().kind == ErrorKind::InvalidData ||
                    loaded.error().kind == ErrorKind::Io)
            << loaded.error().message;
      } else {
        // Only damage the format cannot see (a frequency value) may load; it must be usable.
        ASSERT_TRUE(loaded->has_value());
        // Loading may leave bytes mapped and unread, so each document and frequency is read once,
        // giving the sanitizer the chance to catch a bad access.
        for (std::uint32_t d = 0; d < (*loaded)->doc_count(); ++d) {
          (void)(*loaded)->docs.get_document(d);
        }
        for (const auto& [id, f] : (*loaded)->inverted) {
          for (const auto& p : f.postings) {
            for (std::size_t k = 0; k < p.freqs.size(); ++k) (void)p.freqs.at(k);
          }
        }
      }
    }
    write_bytes(file, good);
  }
}

TEST(SegmentFiles, InvertedTableChecks) {
  SavedSegment s(60);
  fs::path bitmaps;
  for (const auto& p : files_below(s.dir / "inverted")) {
    if (p.filename().string().ends_with("_bitmaps.bin")) bitmaps = p;
  }
  ASSERT_FALSE(bitmaps.empty());
  std::string b = read_bytes(bitmaps);
  std::uint32_t count;
  // The file starts with a 32-bit term count, copied with memcpy because the buffer need not be
  // aligned for an integer.
  std::memcpy(&count, b.data(), 4);
  const std::uint32_t wrong = count + 1;
  std::memcpy(b.data(), &wrong, 4);
  write_bytes(bitmaps, b);
  auto loaded = s.load();
  ASSERT_FALSE(loaded);
  // The file's count comes first and the expected one second: with three terms the message ends in
  // "4 vs 3".
  EXPECT_EQ(loaded.error().message, "bitmap file term count mismatch: " +
                                        std::to_string(wrong) + " vs " + std::to_string(count));
  EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidData);

  // A bitmap that does not read is the old-format error, logged as such.
  std::memcpy(b.data(), &count, 4);
  // The correct count is back in place, so the load gets past the count check. After the 4-byte
  // count come 12 bytes for each term, so with three terms the first bitmap starts at byte 40.
  const std::size_t first = 4 + 12 * static_cast<std::size_t>(count);
  ASSERT_GT(b.size(), first + 4);
  b[first] = 0x7f;  // the cookie
  write_bytes(bitmaps, b);
  log::LogCapture logs;
  loaded = s.load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("Incompatible bitmap format in field_"), std::string::npos);
  std::vector<log::CapturedEvent> warnings;
  // Events of other levels may be logged as well, so only the warnings are counted.
  for (auto& e : logs.events()) {
    if (e.level == log::Level::Warn) warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("Bitmap format incompatible with this build", 0), 0u);
  EXPECT_EQ(warnings[0].field("collection"), kRel);
}

TEST(SegmentFiles, MissingTextBackingFileLoadsEmptyColumn) {
  TempDir tmp;
  auto seg = random_segment(5, 80, tmp.path(), "books");
  ASSERT_TRUE(save_segment(tmp.path(), kRel, seg));
  // Drop every name of the backing files: the build-time one and the relocated one.
  std::string missing;
  // The list is complete before the first removal, so no directory is changed while it is being
  // walked.
  for (const auto& p : files_below(fs::path(tmp.path()) / "text")) {
    // The listing is sorted, so the first matching name is the same on each run; it is the path
    // that the warning must quote.
    if (p.string().find("seg_00000000_text_") != std::string::npos && missing.empty()) {
      missing = p.string();
    }
    fs::remove(p);
  }
  ASSERT_FALSE(missing.empty());
  log::LogCapture logs;
  auto loaded = load_segment(tmp.path(), kRel, every_kind_schema());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  const auto warnings = logs.find("TextMapped backing file missing: " + missing);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "halvex::persistence::stored");
  bool empty_column = false;
  for (std::size_t i = 0; i < seg.docs.columns.size(); ++i) {
    if (seg.docs.columns[i].kind() == index::DocColumn::Kind::Text) {
      // The column keeps its position and only its kind changes, which is why both segments can be
      // compared by index.
      EXPECT_EQ((*loaded)->docs.columns[i].kind(), index::DocColumn::Kind::Empty);
      empty_column = true;
    }
  }
  // Guards against a fixture without text columns, for which the loop above would check nothing.
  EXPECT_TRUE(empty_column);
}

TEST(SegmentFiles, SaveReportsFirstFailingComponent) {
  TempDir tmp;
  auto seg = random_segment(9, 20);
  const fs::path dir = segment_dir_path(tmp.path(), kRel);
  // A directory where a file must go makes the rename fail.
  fs::create_directories(dir / "all_docs.bin" / "x");
  fs::create_directories(dir / "string_filters.bin" / "x");
  auto saved = save_segment(tmp.path(), kRel, seg);
  ASSERT_FALSE(saved);
  // Both targets are blocked, yet the string filters are the ones reported, the same precedence
  // that the loading test finds.
  EXPECT_NE(saved.error().message.find("string_filters.bin"), std::string::npos)
      << saved.error().message;

  // A file where the segment directory should be: nothing is written.
  TempDir other;
  fs::create_directories(fs::path(other.path()) / "indexes" / "books");
  // A plain file named "segments" makes it impossible to create the gen_1 directory below it.
  write_bytes(fs::path(other.path()) / "indexes" / "books" / "segments", "x");
  auto blocked = save_segment(other.path(), kRel, seg);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);
}

TEST(SegmentFiles, BitmapsFileCarriesDenseBitmapsAndStaleOneIsRemoved) {
  TempDir tmp;
  auto seg = random_segment(2, 10);
  index::DenseBitmaps d;
  d.words = {1, 2, 0xFFFFFFFFFFFFFFFFull};
  d.value0 = (1ull << 32) + 5;  // stored as its low 32 bits
  d.value1 = 7;
  d.value2 = 9;
  d.dense_terms = {{"red", 0}, {"blue", 2}};
  // The first argument is the number of values, so this bitmap holds 1, 4 and 9. The empty bitmap
  // on the next line must come back as a present term, not vanish.
  d.sparse_terms["shoe"] = Roaring::bitmapOf(3, 1, 4, 9);
  d.sparse_terms["x"] = Roaring();
  seg.dense_bitmaps = d;
  ASSERT_TRUE(save_segment(tmp.path(), kRel, seg));
  auto loaded = load_segment(tmp.path(), kRel, every_kind_schema());
  ASSERT_TRUE(loaded && loaded->has_value());
  index::DenseBitmaps expected = d;
  expected.value0 = 5;
  EXPECT_EQ((*loaded)->dense_bitmaps, expected);

  // Saving into the same directory without dense bitmaps has to delete the old file, or the next
  // load would bring back bitmaps the segment no longer has.
  seg.dense_bitmaps.reset();
  const fs::path file = fs::path(segment_dir_path(tmp.path(), kRel)) / "bitmaps.bin";
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(save_segment(tmp.path(), kRel, seg));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace halvex::persistence
