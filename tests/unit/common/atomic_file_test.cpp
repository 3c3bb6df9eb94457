/*
 * Checks that replacing a file is all or nothing: after each write the tests compare the target's
 * content and often the whole directory listing, where a leftover temporary would show as an extra
 * name. The fixture gives each test its own directory. Where a test passes a FaultyFileIo, that
 * object injects failures, caps the size of a write and counts the write calls, so it must outlive
 * the writer using it.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/file_io.hpp"

namespace halvex::common {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("halvex-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name is unique only among live processes, so a crashed run whose process id has come
    // round again may have left files that would upset the listing checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting makes the comparison with a literal list
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporary) {
  ASSERT_TRUE(write_file_atomic(path("a.json"), std::string_view("first")));
  ASSERT_TRUE(write_file_atomic(path("a.json"), std::string_view("second, longer")));
  EXPECT_EQ(*read_file(path("a.json")), "second, longer");
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

TEST_F(AtomicFileTest, SecretFilesAre0600EvenOverAStaleTemporary) {
  // A temporary of the same name left by an earlier run, readable by everyone.
  std::string temp = temp_path_for(path("keys.json"), 0);
  { std::ofstream(temp) << "stale"; }
  // The mode is set explicitly because the umask decides what ofstream creates. A creation mode
  // passed to open() does not alter a file that already exists, so a writer that just reopened
  // this one would end with 0644.
  ASSERT_EQ(::chmod(temp.c_str(), 0644), 0);
  auto again = AtomicFileWriter::open(path("keys.json"), temp, {.secret = true});
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write(std::string_view("{\"k\":1}")));
  ASSERT_TRUE(again->commit());
  struct stat st;
  ASSERT_EQ(::stat(path("keys.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(path("keys.json")), "{\"k\":1}");
}

// Every injected failure before the rename keeps the old content and removes the temporary.
TEST_F(AtomicFileTest, InjectedFailureKeepsOldFile) {
  struct Case {
    const char* what;
    int write_at, fsync_at, rename_at;
  };
  // Fault positions count from 1, and 0 leaves that fault off. With 4-byte writes the 12 bytes of
  // "new content!" take three calls, so "third write" fails when 8 bytes are already in the
  // temporary.
  const Case cases[] = {
      {"first write", 1, 0, 0},
      {"third write", 3, 0, 0},
      {"fsync", 0, 1, 0},
      {"rename", 0, 0, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path("data.bin"), std::string_view("old content")));
    FaultyFileIo io;
    io.fail_write_at = c.write_at;
    io.fail_fsync_at = c.fsync_at;
    io.fail_rename_at = c.rename_at;
    io.max_write_size = 4;  // several write calls per file
    Status st = write_file_atomic(path("data.bin"), std::string_view("new content!"), {}, io);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().kind, ErrorKind::Io) << c.what;
    EXPECT_EQ(st.error().os_error, 5) << c.what;
    EXPECT_EQ(*read_file(path("data.bin")), "old content") << c.what;
    EXPECT_EQ(names(), std::vector<std::string>{"data.bin"}) << c.what;
  }
}

TEST_F(AtomicFileTest, ShortWritesAreContinued) {
  FaultyFileIo io;
  io.max_write_size = 3;
  std::string data(1000, 'x');
  // A distinct last byte shows up a continuation that resumes from the wrong offset, which a run
  // of equal bytes would hide.
  data[999] = 'y';
  ASSERT_TRUE(write_file_atomic(path("f"), std::string_view(data), {}, io));
  EXPECT_EQ(*read_file(path("f")), data);
  // 1000 bytes at 3 per call make 333 full writes and one of a single byte.
  EXPECT_EQ(io.writes, 334);
}

TEST_F(AtomicFileTest, DirectoryFsyncFailureIsReported) {
  FaultyFileIo io;
  io.fail_fsync_dir = true;
  Status st = write_file_atomic(path("f"), std::string_view("x"), {}, io);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
}

TEST_F(AtomicFileTest, BufferedStreamingWriter) {
  FaultyFileIo io;
  auto w = AtomicFileWriter::open(path("big"), {.buffer_size = 16}, io);
  ASSERT_TRUE(w);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    // Lengths run from 1 to 63 bytes (i = 20 gives 7 * 9), so pieces fall on both sides of the
    // 16-byte buffer.
    std::string piece(static_cast<size_t>(i % 7 + 1) * (i % 5 == 0 ? 9 : 1), char('a' + i % 26));
    expected += piece;
    ASSERT_TRUE(w->write(piece));
  }
  EXPECT_FALSE(fs::exists(path("big")));
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(*read_file(path("big")), expected);
  // The pieces total 1043 bytes, over 65 buffers of 16, so staying under 60 calls also requires
  // some writes larger than the buffer.
  EXPECT_LT(io.writes, 60);  // buffered: far fewer calls than pieces... and more than none
  EXPECT_GT(io.writes, 0);
}

TEST_F(AtomicFileTest, DroppedWriterRemovesTemporary) {
  ASSERT_TRUE(write_file_atomic(path("t"), std::string_view("keep")));
  {
    // The writer goes out of scope without commit(), so its destructor has to do the cleanup.
    auto w = AtomicFileWriter::open(path("t"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::string_view("discard")));
  }
  EXPECT_EQ(*read_file(path("t")), "keep");
  EXPECT_EQ(names(), std::vector<std::string>{"t"});
}

TEST_F(AtomicFileTest, OpenErrorsCarryErrno) {
  Status st = write_file_atomic(path("missing/dir/f"), std::string_view("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_error, ENOENT);
  auto r = read_file(path("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(r.error().os_error, ENOENT);
}

TEST(TempPath, NamesBesideTarget) {
  EXPECT_EQ(temp_path_for("/data/indexes/manifest.bin", 17), "/data/indexes/manifest.bin.17.tmp");
  EXPECT_EQ(temp_path_for("manifest.bin", 0), "manifest.bin.0.tmp");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD (EF BF BD). The literals are split
  // because a hex escape would otherwise take the following "b" as another digit.
  EXPECT_EQ(temp_path_for("/d/a\xff"
                          "b",
                          1),
            "/d/a\xEF\xBF\xBD"
            "b.1.tmp");
}

}  // namespace
}  // namespace halvex::common
