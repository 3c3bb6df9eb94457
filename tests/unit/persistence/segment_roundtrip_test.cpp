// Seeded differential test: a built segment saved and loaded answers exactly as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "builder/build_segment.hpp"
#include "common/log_capture.hpp"
#include "persistence/segment_load.hpp"
#include "persistence/segment_save.hpp"
#include "segment_fixture.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;
using testing::every_kind_schema;
using testing::random_segment;
using testing::TempDir;

// Text columns spill to backing files whenever a build is given a data directory; the
// threshold is read once per process, so it is set before any build.
const bool kSpillEverything = [] {
  ::setenv("HALVEX_TEXT_MAPPED_THRESHOLD_MB", "0", 1);
  // The value only gives the initializer something to store. The work is the setenv above, which
  // runs during static initialization, before main starts a test, and overwrites a value inherited
  // from the environment.
  return true;
}();

// The arguments are not interchangeable: a is the segment before saving and b the loaded one,
// which alone must have mapped frequencies, a zero offset and no dense bitmaps. The generator
// advances with each geo query, so repeated calls try new rectangles. A failed ASSERT leaves only
// this function, and the calling test goes on.
void expect_same_segment(const index::IndexSegment& a, const index::IndexSegment& b,
                         std::mt19937& rng) {
  ASSERT_EQ(a.doc_count(), b.doc_count());
  for (std::uint32_t d = 0; d < a.doc_count(); ++d) {
    ASSERT_EQ(a.docs.get_document(d), b.docs.get_document(d)) << "document " << d;
  }
  EXPECT_EQ(a.docs.languages.size(), b.docs.languages.size());
  EXPECT_EQ(a.inverted, b.inverted);
  for (const auto& [id, f] : b.inverted) {
    // Equality alone would also hold for frequencies copied into memory; this checks that the load
    // left them mapped.
    for (const auto& p : f.postings) ASSERT_TRUE(p.freqs.is_mapped());
  }
  EXPECT_EQ(a.string_filters, b.string_filters);
  EXPECT_EQ(a.numeric_filters, b.numeric_filters);
  EXPECT_EQ(a.bool_filters, b.bool_filters);
  EXPECT_EQ(a.sort_indexes, b.sort_indexes);
  EXPECT_EQ(a.symspell, b.symspell);
  EXPECT_EQ(a.prefix_map, b.prefix_map);
  // The bytes themselves are compared, so the set must be stored unchanged and not merely give
  // equal answers.
  EXPECT_TRUE(std::ranges::equal(a.prefix_fst.bytes(), b.prefix_fst.bytes()));
  EXPECT_EQ(a.all_docs, b.all_docs);
  EXPECT_EQ(a.id_map, b.id_map);
  // An empty build has no columns and no reference indexes; the load derives empty ones.
  if (a.doc_count() > 0) {
    EXPECT_EQ(a.references, b.references);
  }
  EXPECT_EQ(b.doc_offset, 0u);
  EXPECT_FALSE(b.dense_bitmaps.has_value());

  // Completions and typo corrections.
  for (const char* prefix : {"", "r", "sh", "e", "x", "zz"}) {
    auto sa = a.prefix_fst.prefix(prefix);
    auto sb = b.prefix_fst.prefix(prefix);
    while (true) {
      const bool na = sa.next();
      // Both walks advance together and must end on the same step, so a surplus key on either side
      // is caught before keys are compared.
      ASSERT_EQ(na, sb.next());
      if (!na) break;
      ASSERT_EQ(sa.key(), sb.key());
      ASSERT_EQ(sa.value(), sb.value());
    }
  }
  for (const char* word : {"shoz", "rde", "eclar", "naive", "blu", "runing", "q"}) {
    EXPECT_EQ(a.symspell.lookup(word, 2), b.symspell.lookup(word, 2)) << word;
  }

  // Geo: the same documents in random rectangles, nearest walks in the same order.
  ASSERT_EQ(a.geo.size(), b.geo.size());
  // The sizes were found equal above, and at throws for an unknown id, so together they prove that
  // both maps hold the same fields.
  for (const auto& [id, ga] : a.geo) {
    const index::GeoIndex& gb = b.geo.at(id);
    EXPECT_EQ(ga.lats(), gb.lats());
    EXPECT_EQ(ga.lngs(), gb.lngs());
    EXPECT_EQ(ga.point_count(), gb.point_count());
    for (int q = 0; q < 20; ++q) {
      const double lat = static_cast<double>(rng() % 180) - 90;
      const double lng = static_cast<double>(rng() % 360) - 180;
      // A rectangle may reach past the valid range, for instance from latitude 80 to 130. That is
      // fine here, since the test asks only that both indexes give the same answer.
      const index::GeoRect r{lat, lat + static_cast<double>(rng() % 60), lng,
                             lng + static_cast<double>(rng() % 120)};
      EXPECT_EQ(ga.rect_docs(r), gb.rect_docs(r)) << "field " << id;
    }
    auto wa = ga.nearest(10, 20);
    auto wb = gb.nearest(10, 20);
    for (int k = 0; k < 10; ++k) {
      auto pa = wa.next();
      auto pb = wb.next();
      ASSERT_EQ(pa.has_value(), pb.has_value());
      // The line above showed that both walks agree on having ended, so testing one of them is
      // enough.
      if (!pa) break;
      EXPECT_EQ(pa->lat, pb->lat);
      EXPECT_EQ(pa->lng, pb->lng);
    }
  }
}

TEST(SegmentRoundTrip, SavedAndLoadedSegmentAnswersAsBefore) {
  const auto schema = every_kind_schema();
  struct Case {
    std::uint32_t seed;
    std::size_t docs;
    bool spill;
  };
  // The sizes cover an empty segment, a single document and ordinary ones. Those above 1000
  // documents make the fixture use 400 brands in place of 12. Spilling is tried at a middle and at
  // a large size.
  for (const Case& c : {Case{1, 0, false}, Case{2, 1, false}, Case{3, 150, false},
                        Case{4, 150, true}, Case{5, 1500, false}, Case{6, 2500, true}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " docs " + std::to_string(c.docs));
    TempDir tmp;
    const std::string rel = "books/segments/gen_1/seg_00000000";
    const auto built =
        c.spill ? random_segment(c.seed, c.docs, tmp.path(), "books") : random_segment(c.seed, c.docs);
    log::LogCapture logs;
    auto saved = save_segment(tmp.path(), rel, built);
    ASSERT_TRUE(saved) << saved.error().message;
    const auto saved_events = logs.find("Index saved to disk (multi-file, parallel)");
    // This count has to be taken before the second save below, which would add another event with
    // the same message.
    ASSERT_EQ(saved_events.size(), 1u);
    EXPECT_EQ(saved_events[0].field("collection"), rel);
    EXPECT_EQ(saved_events[0].field("docs"), std::to_string(c.docs));

    auto loaded = load_segment(tmp.path(), rel, schema);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    const auto loaded_events = logs.find("Index loaded from disk (multi-file, parallel)");
    ASSERT_EQ(loaded_events.size(), 1u);
    // The timings differ from run to run, so these fields are only required to be present.
    for (const char* f : {"collection", "docs", "disk_mb", "read_ms", "rebuild_ms", "total_ms"}) {
      EXPECT_NE(loaded_events[0].field(f), "") << f;
    }
    std::mt19937 rng(c.seed);
    expect_same_segment(built, **loaded, rng);
    // An empty build has no columns, so there would be no text column to find.
    if (c.spill && c.docs > 0) {
      bool saw_text = false;
      for (const auto& col : (*loaded)->docs.columns) {
        if (const auto* t = col.as<index::DocColumn::Text>()) {
          saw_text = true;
          // The build used the key "books", but the loaded path must start with
          // text/books/segments/gen_1/seg_00000000_text_. So the save gave the text a place under
          // the segment's own name and did not keep pointing at the build's file.
          EXPECT_EQ(t->path.rfind((fs::path(tmp.path()) / "text" / rel).string() + "_text_", 0), 0u)
              << t->path;
        }
      }
      EXPECT_TRUE(saw_text);
    }

    // A loaded segment saved again into its own directory keeps its backing paths.
    auto again = save_segment(tmp.path(), rel, **loaded);
    ASSERT_TRUE(again) << again.error().message;
    auto reloaded = load_segment(tmp.path(), rel, schema);
    ASSERT_TRUE(reloaded && reloaded->has_value());
    expect_same_segment(built, **reloaded, rng);
  }
}

TEST(SegmentRoundTrip, SavedTextComesFromTheColumnNotItsOldPath) {
  const auto schema = every_kind_schema();
  TempDir tmp;
  // Two builds under one key: the second replaces the first's backing files on disk, while
  // the first keeps its own bytes mapped. Then the spill files go altogether (pruned).
  const auto first = random_segment(11, 300, tmp.path(), "books");
  const auto second = random_segment(12, 300, tmp.path(), "books");
  std::mt19937 rng(11);
  const std::string rel = "books/segments/gen_1/seg_00000000";
  // By now the path recorded in the first segment's text columns leads to the second build's
  // bytes. A save that reopened the path would store the wrong text, and the comparison below
  // would fail.
  ASSERT_TRUE(save_segment(tmp.path(), rel, first));
  auto loaded = load_segment(tmp.path(), rel, schema);
  ASSERT_TRUE(loaded && loaded->has_value());
  expect_same_segment(first, **loaded, rng);

  for (const auto& col : second.docs.columns) {
    // A file that is already mapped stays readable after its name is removed, so the second
    // segment can still be saved although no file exists at its path.
    if (const auto* t = col.as<index::DocColumn::Text>()) fs::remove(t->path);
  }
  // A separate generation keeps this save from finding text files that the first one wrote.
  const std::string rel2 = "books/segments/gen_2/seg_00000000";
  ASSERT_TRUE(save_segment(tmp.path(), rel2, second));
  auto loaded2 = load_segment(tmp.path(), rel2, schema);
  ASSERT_TRUE(loaded2 && loaded2->has_value());
  expect_same_segment(second, **loaded2, rng);
}

// A text column whose copy under the new generation cannot be written fails the save: the
// old generation, and the file it names, are deleted once the new one is in place.
TEST(SegmentRoundTrip, TextThatCannotBeCopiedFailsTheSave) {
  TempDir tmp;
  const auto segment = random_segment(13, 50, tmp.path(), "books");
  // A file where the copy's directory would go.
  fs::create_directories(fs::path(tmp.path()) / "text" / "books" / "segments");
  // A plain file takes the name gen_3, so no directory of that name can be created for the copied
  // text.
  std::ofstream(fs::path(tmp.path()) / "text" / "books" / "segments" / "gen_3") << "x";
  const auto saved = save_segment(tmp.path(), "books/segments/gen_3/seg_00000000", segment);
  ASSERT_FALSE(saved);
  // The error must name the target under text, which shows that the save failed on the copy and
  // not on a component file.
  EXPECT_NE(saved.error().message.find("text/books/segments/gen_3/seg_00000000_text_"),
            std::string::npos)
      << saved.error().message;
}

// Segments written before integer arrays had a filter index get it from the stored column,
// equal to the one a build makes.
TEST(SegmentRoundTrip, IntegerArrayFilterIndexIsDerivedWhenAbsent) {
  const auto schema = every_kind_schema();
  TempDir tmp;
  auto seg = random_segment(21, 400);
  // The indexes made by the build are kept here as the expected values before they are erased from
  // the segment.
  std::map<std::uint16_t, index::NumericFilterIndex> built;
  for (const auto& f : schema.fields) {
    if (f.type.code != schema::FieldType::Int32Array &&
        f.type.code != schema::FieldType::Int64Array) {
      continue;
    }
    ASSERT_TRUE(seg.numeric_filters.contains(f.field_id)) << f.name;
    built.emplace(f.field_id, seg.numeric_filters.at(f.field_id));
    // With the entry erased, the saved files hold no filter index for this field, just like a
    // segment written before such indexes existed.
    seg.numeric_filters.erase(f.field_id);
  }
  // The fixture has one 32-bit and one 64-bit integer array field. The count makes sure that the
  // loop at the end checks both.
  ASSERT_EQ(built.size(), 2u);
  const std::string rel = "books/segments/gen_1/seg_00000000";
  ASSERT_TRUE(save_segment(tmp.path(), rel, seg));
  auto loaded = load_segment(tmp.path(), rel, schema);
  ASSERT_TRUE(loaded && loaded->has_value());
  for (const auto& [id, index] : built) {
    ASSERT_TRUE((*loaded)->numeric_filters.contains(id)) << id;
    EXPECT_EQ((*loaded)->numeric_filters.at(id), index) << id;
  }
}

// A field of one string or a list of strings: its exact-value index is derived the same way.
TEST(SegmentRoundTrip, StringOrListFilterIndexIsDerivedWhenAbsent) {
  // The fixture's schema has no field of this type, so the test defines a schema of its own with
  // this single field.
  schema::Schema schema;
  schema.name = "colours";
  schema::FieldDef aliases;
  aliases.name = "aliases";
  aliases.type = schema::FieldType::StringStar;
  aliases.optional = true;
  schema.fields = {aliases};
  schema.prepare();
  const std::vector<schema::OptStringList> values = {
      {"greenish"}, {"blue", "greenish"}, {std::nullopt, "blue"}, {"greenish", "greenish"}};
  std::vector<schema::TypedDocument> docs;
  // The bound is inclusive on purpose: four value lists give the five documents c0 to c4, and c4
  // stays without a value.
  for (std::size_t i = 0; i <= values.size(); ++i) {
    schema::TypedDocument d;
    d.id = "c" + std::to_string(i);
    if (i < values.size()) {  // the last document holds no value
      d.field_ids.push_back(0);
      d.values.emplace_back(values[i]);
    }
    docs.push_back(std::move(d));
  }
  auto seg = builder::build_segment(schema, std::move(docs), std::nullopt, std::nullopt);
  ASSERT_TRUE(seg.string_filters.contains(0));
  // This is a copy and not a reference, because the entry is erased from the segment below and a
  // reference would dangle.
  const index::StringFilterIndex built = seg.string_filters.at(0);
  ASSERT_NE(built.get("greenish"), nullptr);
  // The term occurs in documents 0, 1 and 3. Document 3 holds it twice but counts once, since the
  // bitmap stores document numbers.
  EXPECT_EQ(built.get("greenish")->cardinality(), 3u);
  seg.string_filters.erase(0);
  TempDir tmp;
  const std::string rel = "colours/segments/gen_1/seg_00000000";
  ASSERT_TRUE(save_segment(tmp.path(), rel, seg));
  auto loaded = load_segment(tmp.path(), rel, schema);
  ASSERT_TRUE(loaded && loaded->has_value());
  ASSERT_TRUE((*loaded)->string_filters.contains(0));
  // Full equality covers the null element, the repeated value and the document without a value,
  // not just the one term counted above.
  EXPECT_EQ((*loaded)->string_filters.at(0), built);
}

TEST(SegmentRoundTrip, DirectoryWithoutColumnstoreHoldsNothing) {
  TempDir tmp;
  const std::string rel = "c/segments/gen_1/seg_00000000";
  fs::create_directories(segment_dir_path(tmp.path(), rel));
  // One byte is no valid component file, so if the loader went on to read it the result would be
  // an error and not an empty success.
  std::ofstream(fs::path(segment_dir_path(tmp.path(), rel)) / "geo.bin") << "x";
  auto loaded = load_segment(tmp.path(), rel, every_kind_schema());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  // The loader leaves the stray file where it is; reporting that there is no segment must not
  // delete anything.
  EXPECT_TRUE(fs::exists(fs::path(segment_dir_path(tmp.path(), rel)) / "geo.bin"));
}

TEST(SegmentRoundTrip, IndexDirSize) {
  TempDir tmp;
  EXPECT_EQ(index_dir_size(tmp.path(), "missing"), 0u);
  const fs::path dir = fs::path(tmp.path()) / "indexes" / "c" / "sub";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // size is taken.
  std::ofstream(dir / "a") << std::string(100, 'x');
  std::ofstream(dir.parent_path() / "b") << std::string(20, 'y');
  const fs::path big = fs::path(tmp.path()) / "big";
  std::ofstream(big) << std::string(5000, 'z');
  fs::create_symlink(big, dir / "link");
  // The nested file adds 100 bytes and the one above it 20. The link adds nothing, neither its own
  // length nor the 5000 bytes of the file it points to.
  EXPECT_EQ(index_dir_size(tmp.path(), "c"), 120u);
  EXPECT_EQ(format_disk_mb(300), "0.0");
  // The argument is 3670016 bytes, which divided by 1048576 is 3.5, so a megabyte here is 2^20
  // bytes. The 300 bytes above come to about 0.0003 and show as "0.0".
  EXPECT_EQ(format_disk_mb(3 * 1048576 + 1048576 / 2), "3.5");
}

}  // namespace
}  // namespace halvex::persistence
