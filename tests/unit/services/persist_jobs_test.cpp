// Error texts of failed saves name files relative to the data directory.
#include "services/persist_jobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace halvex::services {
namespace {

namespace fs = std::filesystem;

TEST(PersistJobsTest, ErrorTextsNameFilesRelativeToTheDataDirectory) {
  const fs::path dir = fs::temp_directory_path() / "hx-relative-data";
  fs::create_directories(dir);
  const std::string abs = fs::weakly_canonical(dir).string();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"open " + abs + "/indexes/books/segments/gen_2/seg_00000000/docs: No space left on device",
       "open indexes/books/segments/gen_2/seg_00000000/docs: No space left on device"},
      {"rename " + abs + "/a.tmp to " + abs + "/a: Input/output error",
       "rename a.tmp to a: Input/output error"},
      {"fsync " + abs + ": Input/output error", "fsync .: Input/output error"},
      {"write: No space left on device", "write: No space left on device"},
      {"open /elsewhere/file: denied", "open /elsewhere/file: denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_data_dir(c.in, dir), c.out);
    EXPECT_EQ(without_data_dir(c.in, abs + "/"), c.out);  // a trailing separator
  }
  // A relative data directory is matched in its absolute spelling too.
  const fs::path relative = fs::relative(dir);
  EXPECT_EQ(without_data_dir("create " + abs + "/x: full", relative), "create x: full");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvex::services
