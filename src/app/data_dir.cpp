// The data directory, its lock file and the bootstrap key file.
#include "app/data_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/atomic_file.hpp"

namespace halvex::app {
namespace {

// Prepares the data directory for one process: create_data_dir must succeed before
// DataDirLock::acquire can open its file there, and write_bootstrap_key needs the directory too.
// Failures come back as errors whose message is rewritten to name the path involved.
Error data_dir_error(const std::filesystem::path& dir, int err) {
  Error e = Error::from_errno(err);
  e.message =
      fmt::format("Failed to create data directory `{}`: {}", dir.string(), std::strerror(err));
  return e;
}

}  // namespace

Status create_data_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return fail(data_dir_error(dir, ENOENT));
  std::error_code ec;
  const std::filesystem::path parent = dir.parent_path();
  // A bare relative name such as "data" has an empty parent, so there is nothing to create above
  // it.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(data_dir_error(dir, ec.value()));
  }
  // The last component is made with mkdir so that it has its restricted mode from the start; the
  // parents get the default mode.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted. A regular file of that name
  // fails with EEXIST.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(data_dir_error(dir, err));
}

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  // O_CLOEXEC keeps a program started through exec from inheriting the descriptor, and with it the
  // lock.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    Error e = Error::from_errno(err);
    e.message =
        fmt::format("Failed to create lock file `{}`: {}", path.string(), std::strerror(err));
    return fail(std::move(e));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    Error e = Error::from_errno(err);
    e.message = fmt::format("Another Halvex instance is using data directory: {}", dir.string());
    return fail(std::move(e));
  }
  return DataDirLock(fd);
}

// Closing the descriptor releases the lock. A moved-from object holds -1 and closes nothing.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> write_bootstrap_key(const std::filesystem::path& dir, std::string_view key) {
  const std::string path = (dir / kBootstrapKeyFileName).string();
  std::string text(key);
  text += '\n';
  common::AtomicWriteOptions options;
  options.secret = true;
  if (auto written = common::write_file_atomic(path, text, options); !written) {
    Error e = written.error();
    e.message = fmt::format("Failed to write bootstrap key file `{}`: {}", path, e.message);
    return fail(std::move(e));
  }
  return path;
}

}  // namespace halvex::app
