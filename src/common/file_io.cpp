// The OS file I/O seam, its process-wide override and the fault-injecting wrapper.
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace halvex::common {
namespace {

Error os_error(int err, const char* call, const std::string& path) {
  return Error::from_errno(err, std::string(call) + " " + path + ": ");
}

class OsFileIo final : public FileIo {
 public:
  Result<int> open_write(const std::string& path, mode_t mode) override {
    int fd;
    do {
      // O_NOFOLLOW refuses a path whose last component is a symbolic link, and O_CLOEXEC keeps the
      // descriptor out of programs started by exec. Only an open interrupted by a signal is
      // repeated.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno, "open", path));
    // A file left over from an earlier run keeps its old mode on O_CREAT; a private file
    // must not inherit wider permissions from it.
    if ((mode & 077) == 0 && ::fchmod(fd, mode) != 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(os_error(err, "chmod", path));
    }
    return fd;
  }

  Result<std::size_t> write(int fd, const void* data, std::size_t size) override {
    // Checked before the system call, so a simulated full disk leaves the file's contents as they
    // were.
    if (simulated_disk_full()) return fail(Error::from_errno(ENOSPC, "write: "));
    while (true) {
      ssize_t n = ::write(fd, data, size);
      if (n >= 0) {
        // A zero-byte result for a non-empty request becomes EIO, so a caller looping until
        // everything is written cannot spin without progress. A zero-size request may return 0.
        if (n == 0 && size > 0) return fail(Error::from_errno(EIO, "write: "));
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return fail(Error::from_errno(errno, "write: "));
    }
  }

  Status fsync(int fd) override {
    if (::fsync(fd) != 0) return fail(Error::from_errno(errno, "fsync: "));
    return {};
  }

  Status close(int fd) override {
    // Retrying close on EINTR can close a reused descriptor; report only real errors.
    if (::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno, "close: "));
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return fail(os_error(errno, "rename", from + " to " + to));
    }
    return {};
  }

  Status fsync_dir(const std::string& dir) override {
    // An empty name means the current directory. The conditional yields a temporary string, which
    // the reference keeps alive until the function returns.
    const std::string& d = dir.empty() ? std::string(".") : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno, "open", d));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error(err, "fsync", d));
    return {};
  }

  Status unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(os_error(errno, "unlink", path));
    return {};
  }
};

// Null selects the OS implementation. The pointer does not own its target.
std::atomic<FileIo*> g_io{nullptr};

// Lets writes skip the mutex and the stat call while nothing is armed.
std::atomic<bool> g_disk_full_armed{false};
std::mutex g_disk_full_mutex;
std::string g_disk_full_trigger;  // guarded by g_disk_full_mutex

Error injected(int err, const char* what) {
  return Error::from_errno(err, std::string(what) + " (injected): ");
}

}  // namespace

FileIo& os_file_io() {
  static OsFileIo io;
  return io;
}

FileIo& file_io() {
  FileIo* io = g_io.load(std::memory_order_acquire);
  return io ? *io : os_file_io();
}

void arm_simulated_disk_full(const std::string& trigger_file) {
  std::lock_guard lock(g_disk_full_mutex);
  g_disk_full_trigger = trigger_file;
  g_disk_full_armed.store(!trigger_file.empty(), std::memory_order_release);
}

// The trigger is tested for emptiness again under the lock, since another thread may disarm
// between the flag check and the lock. The stat runs on each armed call, so deleting the trigger
// file ends the simulated condition without disarming.
bool simulated_disk_full() {
  if (!g_disk_full_armed.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_disk_full_mutex);
  struct stat st {};
  return !g_disk_full_trigger.empty() && ::stat(g_disk_full_trigger.c_str(), &st) == 0;
}

// Keeping the previous pointer lets overrides nest, provided they are destroyed in reverse order
// of construction.
ScopedFileIo::ScopedFileIo(FileIo& io) : previous_(g_io.exchange(&io)) {}
ScopedFileIo::~ScopedFileIo() { g_io.store(previous_); }

Result<int> FaultyFileIo::open_write(const std::string& path, mode_t mode) {
  return inner_.open_write(path, mode);
}

Result<std::size_t> FaultyFileIo::write(int fd, const void* data, std::size_t size) {
  // Counting starts at 1, so a setting of 0 never matches, and a setting of 2 fails only the
  // second call, without reaching the inner object.
  if (++writes == fail_write_at) return fail(injected(error_number, "write"));
  // Each shortened call counts separately: with a limit of 4, a caller writing 10 bytes in a loop
  // makes calls of 4, 4 and 2 bytes if the inner writes are complete.
  if (max_write_size != 0 && size > max_write_size) size = max_write_size;
  return inner_.write(fd, data, size);
}

Status FaultyFileIo::fsync(int fd) {
  if (++fsyncs == fail_fsync_at) return fail(injected(error_number, "fsync"));
  return inner_.fsync(fd);
}

Status FaultyFileIo::close(int fd) { return inner_.close(fd); }

Status FaultyFileIo::rename(const std::string& from, const std::string& to) {
  if (++renames == fail_rename_at) return fail(injected(error_number, "rename"));
  return inner_.rename(from, to);
}

Status FaultyFileIo::fsync_dir(const std::string& dir) {
  // Unlike the counted faults, this one repeats for as long as the flag is set.
  if (fail_fsync_dir) return fail(injected(error_number, "fsync"));
  return inner_.fsync_dir(dir);
}

Status FaultyFileIo::unlink(const std::string& path) { return inner_.unlink(path); }

}  // namespace halvex::common
