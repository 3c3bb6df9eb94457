/*
 * Checks MappedFile against real files: mapping, moves, an empty file, and the errors for a
 * missing path and for a directory. The fixture makes a directory under the system temp path,
 * write puts a file there and returns the path to open, and TearDown removes the lot.
 */
#include "common/mmap_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace halvex::common {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time out of one another's files.
    dir_ = fs::temp_directory_path() / ("halvex-mmap-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const char* name, const std::string& content) {
    std::string p = (dir_ / name).string();
    // The unnamed stream dies at the end of this statement, so the content is flushed and the file
    // closed before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(MappedFileTest, MapsWholeFileAndSurvivesMoves) {
  std::string content(10000, 'a');
  content[9999] = 'z';
  auto m = MappedFile::open(write("f.dat", content));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->size(), 10000u);
  EXPECT_EQ(m->view(), content);
  MappedFile moved = std::move(*m);
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(moved.view().back(), 'z');
  MappedFile assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.bytes().size(), 10000u);
}

TEST_F(MappedFileTest, EmptyFileIsAnEmptyMapping) {
  auto m = MappedFile::open(write("empty.dat", ""));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->empty());
  EXPECT_TRUE(m->bytes().empty());
  EXPECT_EQ(m->view(), "");
}

TEST_F(MappedFileTest, ErrorsCarryErrno) {
  auto missing = MappedFile::open((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  auto dir = MappedFile::open(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().os_error, EISDIR);
}

}  // namespace
}  // namespace halvex::common
