// Shared fixture pieces for the auth tests: a temporary data directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::auth::testing {

// Gives tests a private, empty directory and byte-for-byte file reads and writes. Call it only
// while a test runs, since current_test_info() is null otherwise.
inline std::filesystem::path fresh_dir(std::string_view tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("auth_test_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // A leftover directory from an earlier run with the same process id would bring old files into
  // the test.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace halvex::auth::testing
