// The data directory: creating it, its advisory lock file and the generated bootstrap key file.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace halvex::app {

inline constexpr const char* kLockFileName = "halvex.lock";
inline constexpr const char* kBootstrapKeyFileName = "bootstrap.key";

// Creates the directory and its missing parents; a directory this call creates gets mode 0700.
// An existing directory is kept as it is. Error (Io): "Failed to create data directory `{}`: {}".
Status create_data_dir(const std::filesystem::path& dir);

// `halvex.lock` in the data directory, opened (created or emptied, 0666 before the umask) and
// locked with a non-blocking exclusive flock for the life of this object. The file is never
// deleted: the lock belongs to the open file, so one left behind by a dead process is harmless.
class DataDirLock {
 public:
  // Errors (Io): "Failed to create lock file `{path}`: {}" and, when another process holds the
  // lock (or flock fails for any other reason), "Another Halvex instance is using data
  // directory: {}".
  static Result<DataDirLock> acquire(const std::filesystem::path& dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes a generated bootstrap key to `bootstrap.key` in the data directory (atomically, mode
// 0600, the key and a line feed) and returns the file's path.
Result<std::string> write_bootstrap_key(const std::filesystem::path& dir, std::string_view key);

}  // namespace halvex::app
