// The narrow file I/O seam under every durable write; tests replace it to inject faults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace halvex::common {

// The system calls a durable write needs. Errors are ErrorKind::Io with errno and a message
// "<call> <path>: <system text>".
class FileIo {
 public:
  virtual ~FileIo() = default;
  // Opens for writing with create and truncate (never through a symbolic link); returns the
  // descriptor. A mode without group and other bits is applied to an existing file too.
  virtual Result<int> open_write(const std::string& path, mode_t mode) = 0;
  // One write call: may write fewer bytes than asked (never zero on success).
  virtual Result<std::size_t> write(int fd, const void* data, std::size_t size) = 0;
  virtual Status fsync(int fd) = 0;
  virtual Status close(int fd) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Opens the directory and fsyncs it, so a rename in it survives a crash.
  virtual Status fsync_dir(const std::string& dir) = 0;
  virtual Status unlink(const std::string& path) = 0;
};

// The operating system's implementation.
FileIo& os_file_io();
// The implementation durable writes use: the OS unless a test installed another.
FileIo& file_io();

// A test seam for a full disk, off unless armed: while the file named by the last call exists,
// OS file writes fail with ENOSPC and overlay-store commits fail as on a full disk. The server
// arms it from the environment variable HALVEX_TEST_DISK_FULL_FILE at start. An empty path
// disarms it. Any thread.
void arm_simulated_disk_full(const std::string& trigger_file);
bool simulated_disk_full();

// Installs `io` process-wide while alive (tests only). `io` must outlive the override.
class ScopedFileIo {
 public:
  explicit ScopedFileIo(FileIo& io);
  ~ScopedFileIo();
  ScopedFileIo(const ScopedFileIo&) = delete;
  ScopedFileIo& operator=(const ScopedFileIo&) = delete;

 private:
  FileIo* previous_;
};

// Passes calls to another FileIo, failing chosen ones: the Nth write, fsync or rename
// (1-based, counted across all files), or every directory fsync. Writes can be cut short
// to exercise partial-write loops. Not thread-safe: for single-threaded tests.
class FaultyFileIo final : public FileIo {
 public:
  explicit FaultyFileIo(FileIo& inner = os_file_io()) : inner_(inner) {}

  int fail_write_at = 0;  // 0: never
  int fail_fsync_at = 0;
  int fail_rename_at = 0;
  bool fail_fsync_dir = false;
  int error_number = 5;            // EIO
  std::size_t max_write_size = 0;  // 0: unlimited; else writes are short

  int writes = 0, fsyncs = 0, renames = 0;

  Result<int> open_write(const std::string& path, mode_t mode) override;
  Result<std::size_t> write(int fd, const void* data, std::size_t size) override;
  Status fsync(int fd) override;
  Status close(int fd) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status fsync_dir(const std::string& dir) override;
  Status unlink(const std::string& path) override;

 private:
  FileIo& inner_;
};

}  // namespace halvex::common
