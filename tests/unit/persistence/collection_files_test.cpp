// Which data-directory entries are which collection's, and the removal of one collection's
// index files: nothing of another name is ever touched.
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

TEST(CollectionFiles, EntriesBelongToTheCollectionTheirNameMakes) {
  struct Case {
    std::string_view area;
    std::string_view entry;
    bool directory;
    std::optional<std::string> owner;
  };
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
    touch(fs::path("text") / name / "segments" / "gen_1" / "seg_00000000_text_2.dat");
    touch(fs::path("overlays") / (std::string(name) + ".db"));
  }
  touch("text/a_text_1.dat");
  touch("text/a_text_1_text_2.dat");
  touch("text/b_text_3.dat");
  EXPECT_EQ(collections_with_files(dir), (std::vector<std::string>{"a", "a_text_1", "b"}));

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
  EXPECT_FALSE(remove_collection_index_files(dir, ".."));
  EXPECT_FALSE(remove_collection_manifest(dir, "a/b"));
}

}  // namespace
}  // namespace halvex::persistence
