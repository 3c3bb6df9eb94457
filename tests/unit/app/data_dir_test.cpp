/*
 * Runs the data directory helpers against the real file system: creating the directory, locking it
 * and writing the bootstrap key. The fixture gives each case an empty root under the temporary
 * directory and removes it afterwards. Modes and contents are read back from disk, and error
 * messages must name the path concerned.
 */
#include "app/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace halvex::app {
namespace {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  // The process id keeps test runs side by side apart. The root is removed first because an
  // earlier process with the same id may have left files behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("halvex-app-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // also fails the comparison.
    return st.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(DataDirTest, CreatesMissingParentsAndOwnerOnlyLeaf) {
  const fs::path dir = root_ / "a" / "b" / "data";
  ASSERT_TRUE(create_data_dir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(create_data_dir(dir));  // an existing directory is fine
}

TEST_F(DataDirTest, RegularFileIsRefusedWithTheDirectoryNamed) {
  const fs::path file = root_ / "plain";
  std::ofstream(file) << "x";
  auto made = create_data_dir(file);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            "Failed to create data directory `" + file.string() + "`: File exists");
  EXPECT_FALSE(create_data_dir(file / "below"));
}

TEST_F(DataDirTest, LockIsExclusiveAndReleasedWithTheObject) {
  {
    // The inner block ends the life of first, and with it the lock, before the directory is locked
    // again below.
    auto first = DataDirLock::acquire(root_);
    ASSERT_TRUE(first);
    auto second = DataDirLock::acquire(root_);  // flock conflicts across open files
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "Another Halvex instance is using data directory: " + root_.string());
  }
  EXPECT_TRUE(fs::exists(root_ / kLockFileName));  // never deleted
  EXPECT_TRUE(DataDirLock::acquire(root_));        // a lock file left behind does not block
}

TEST_F(DataDirTest, LockFileThatCannotBeOpenedIsReported) {
  fs::create_directories(root_ / kLockFileName);  // a directory in its place
  auto lock = DataDirLock::acquire(root_);
  ASSERT_FALSE(lock);
  const std::string named =
      "Failed to create lock file `" + (root_ / kLockFileName).string() + "`: ";
  // rfind(named, 0) tests for a prefix; the rest of the message is the system's reason and is not
  // fixed here.
  EXPECT_EQ(lock.error().message.rfind(named, 0), 0u) << lock.error().message;
}

TEST_F(DataDirTest, BootstrapKeyIsWrittenOwnerOnly) {
  auto path = write_bootstrap_key(root_, "hv_abc");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (root_ / "bootstrap.key").string());
  EXPECT_EQ(mode_of(*path), 0600u);
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hv_abc\n");
  ASSERT_TRUE(write_bootstrap_key(root_, "hv_def"));  // replaced whole
  std::ifstream again(*path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "hv_def\n");
}

}  // namespace
}  // namespace halvex::app
