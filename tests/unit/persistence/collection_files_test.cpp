// Which data-directory entries are which collection's, the removal of one collection's index
// files, the moving aside of one name's files and the drop records: nothing of another name
// is ever touched.
#include "persistence/collection_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "segment_fixture.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Checks which collection owns a data-directory entry, and that removing, moving aside or
// recording a drop acts on one name alone. The first test is a table over collection_of_entry and
// needs no disk. The others build a tree in a temporary directory, call the function and look at
// what is left. Their names overlap on purpose: "a", "ab" and "a_text_1" share a beginning, so
// matching files by prefix alone would take a neighbour's files and fail here.
TEST(CollectionFiles, EntriesBelongToTheCollectionTheirNameMakes) {
  struct Case {
    std::string_view area;
    std::string_view entry;
    bool directory;
    // No value means that the entry belongs to no collection.
    std::optional<std::string> owner;
  };
  // A text file splits at its last "_text_" with a number after it: "a_text_1_text_2.dat" gives
  // "a_text_1", not "a". A directory there gives its whole name, so "a_text_1.dat" has an owner as
  // a directory and "a" as its owner would need the file form. The last row holds the byte 0xff,
  // which cannot occur in valid UTF-8.
  const Case cases[] = {
      {"indexes", "books", true, "books"},
      {"indexes", "books", false, std::nullopt},
      {"text", "books", true, "books"},
      {"text", "books_text_12.dat", false, "books"},
      {"text", "a_text_1_text_2.dat", false, "a_text_1"},
      {"text", "a_text_.dat", false, std::nullopt},
      {"text", "_text_1.dat", false, std::nullopt},
      {"text", "a_text_1.dat.3.tmp", false, std::nullopt},
      {"text", "a_text_1.dat", true, "a_text_1.dat"},
      {"overlays", "books.db", false, "books"},
      {"overlays", "books.db-wal", false, "books"},
      {"overlays", "books.db-shm", false, "books"},
      {"overlays", "books.db.new", false, "books"},
      {"overlays", "books_2.db", false, "books_2"},
      {"overlays", "books.db.corrupt-1700000000", false, std::nullopt},
      {"overlays", "books.db-wal.corrupt-1700000000.2", false, std::nullopt},
      {"overlays", "books.db-journal", false, std::nullopt},
      {"overlays", ".db", false, std::nullopt},
      {"overlays", "books.db", true, std::nullopt},
      {"overlays", "books.db.4.tmp", false, std::nullopt},
      {"snapshot_temp", "books", true, std::nullopt},
      {"indexes", "b\xff", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collection_of_entry(c.area, c.entry, c.directory), c.owner)
        << c.area << "/" << c.entry << (c.directory ? " (directory)" : "");
  }
}

TEST(CollectionFiles, RemovalTakesOneNamesFilesManifestFirst) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  auto touch = [&](const fs::path& rel) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << "x";
  };
  for (std::string_view name : {"a", "a_text_1", "b"}) {
    touch(fs::path("indexes") / name / "segments" / "manifest.bin");
    touch(fs::path("indexes") / name / "segments" / "gen_1" / "seg_00000000" / "meta.bin");
    // This file name has the form of a collection's text file, but it lies deeper than the text
    // directory itself. The listing below must not report a collection "seg_00000000".
    touch(fs::path("text") / name / "segments" / "gen_1" / "seg_00000000_text_2.dat");
    touch(fs::path("overlays") / (std::string(name) + ".db"));
  }
  // These two differ in owner: the first is file 1 of "a", the second is file 2 of "a_text_1".
  touch("text/a_text_1.dat");
  touch("text/a_text_1_text_2.dat");
  touch("text/b_text_3.dat");
  // Each name is listed once, in sorted order, though its files lie in three areas.
  EXPECT_EQ(collections_with_files(dir), (std::vector<std::string>{"a", "a_text_1", "b"}));

  // Taking the manifest alone leaves the segment data, and the full removal below must then
  // succeed with the manifest already gone.
  ASSERT_TRUE(remove_collection_manifest(dir, "a"));
  EXPECT_FALSE(fs::exists(dir / "indexes/a/segments/manifest.bin"));
  EXPECT_TRUE(fs::exists(dir / "indexes/a/segments/gen_1/seg_00000000/meta.bin"));

  ASSERT_TRUE(remove_collection_index_files(dir, "a"));
  EXPECT_FALSE(fs::exists(dir / "indexes/a"));
  EXPECT_FALSE(fs::exists(dir / "text/a"));
  EXPECT_FALSE(fs::exists(dir / "text/a_text_1.dat"));
  // The overlay store is not an index file; other names keep everything.
  EXPECT_TRUE(fs::exists(dir / "overlays/a.db"));
  EXPECT_TRUE(fs::exists(dir / "text/a_text_1_text_2.dat"));
  EXPECT_TRUE(fs::exists(dir / "indexes/a_text_1/segments/manifest.bin"));
  EXPECT_TRUE(fs::exists(dir / "text/a_text_1"));
  EXPECT_TRUE(fs::exists(dir / "text/b_text_3.dat"));
  EXPECT_TRUE(fs::exists(dir / "indexes/b/segments/manifest.bin"));

  // Nothing there, or a name no path may take.
  EXPECT_TRUE(remove_collection_index_files(dir, "missing"));
  // Below "indexes", ".." would lead back to the data directory itself, and "a/b" would reach
  // inside another collection's directory.
  EXPECT_FALSE(remove_collection_index_files(dir, ".."));
  EXPECT_FALSE(remove_collection_manifest(dir, "a/b"));
}

TEST(CollectionFiles, MovingAsideKeepsEveryFileOfOneNameAndNoOtherNamesFiles) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  auto touch = [&](const fs::path& rel, std::string_view text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  };
  // One file of each kind that "a" can own. Each holds its own relative path as text, so the check
  // after the move proves that every file kept its content and its place.
  const std::vector<fs::path> owned = {"indexes/a/segments/manifest.bin",
                                       "indexes/a/segments/gen_1/seg_00000000/meta.bin",
                                       "text/a/segments/gen_1/seg_00000000_text_2.dat",
                                       "text/a_text_4.dat",
                                       "overlays/a.db",
                                       "overlays/a.db-wal"};
  for (const auto& rel : owned) touch(rel, rel.string());
  // Entries that must stay: two whose names begin with "a", a set-aside database that no
  // collection owns, and a plain neighbour.
  for (std::string_view rel : {"indexes/ab/segments/manifest.bin", "text/a_text_1_text_2.dat",
                               "overlays/a.db.corrupt-1700000000", "overlays/b.db"}) {
    touch(rel, "other");
  }

  // With nothing to move, the call succeeds with an empty path.
  EXPECT_EQ(move_collection_files_aside(dir, "missing"), fs::path());
  auto first = move_collection_files_aside(dir, "a");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->parent_path(), dir / "unlisted");
  EXPECT_TRUE(first->filename().string().starts_with("a-"));
  // The new directory repeats the layout of the data directory, so the same relative path finds
  // the file in it.
  for (const auto& rel : owned) {
    EXPECT_FALSE(fs::exists(dir / rel)) << rel;
    std::ifstream in(*first / rel);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, rel.string());
  }
  // "a" is gone, and the copies under "unlisted" do not count as files of a collection. One file
  // in any area is enough to be listed: "a_text_1" has just a text file and "b" just a database.
  EXPECT_EQ(collections_with_files(dir), (std::vector<std::string>{"a_text_1", "ab", "b"}));
  EXPECT_TRUE(fs::exists(dir / "overlays/a.db.corrupt-1700000000"));

  // A second move within the same second takes a directory of its own.
  touch("overlays/a.db", "second");
  auto second = move_collection_files_aside(dir, "a");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(fs::exists(*second / "overlays/a.db"));
  EXPECT_TRUE(fs::exists(*first / "overlays/a.db"));
  EXPECT_FALSE(move_collection_files_aside(dir, ".."));
}

TEST(CollectionFiles, DropRecordsAreWrittenListedAndRemoved) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_TRUE(recorded_drops(dir).empty());
  EXPECT_EQ(has_drop_record(dir, "a"), false);
  ASSERT_TRUE(write_drop_record(dir, "b"));
  ASSERT_TRUE(write_drop_record(dir, "a"));
  // Writing a record that exists succeeds and leaves a single record, as the listing shows.
  ASSERT_TRUE(write_drop_record(dir, "a"));
  EXPECT_EQ(recorded_drops(dir), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(has_drop_record(dir, "a"), true);
  // The directory is open to its owner alone (0700); the mask drops the bits outside the nine
  // permission bits and the three special ones.
  EXPECT_EQ(fs::status(dir / "dropped").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(remove_drop_record(dir, "a"));
  // Removing a record that is already gone is a success, so the step can be repeated.
  ASSERT_TRUE(remove_drop_record(dir, "a"));
  EXPECT_EQ(recorded_drops(dir), std::vector<std::string>{"b"});
  EXPECT_FALSE(write_drop_record(dir, "a/b"));
  EXPECT_FALSE(has_drop_record(dir, ".."));
}

}  // namespace
}  // namespace halvex::persistence
