// Atomic whole-file writes: temporary file, fsync, rename over the target, fsync of the
// directory. A reader sees either the old file or the complete new one, also after a crash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace halvex::common {

struct AtomicWriteOptions {
  // Files holding secrets are created 0600; others 0666 before the umask.
  bool secret = false;
  // Bytes gathered before each write call; 0 writes every chunk straight through.
  std::size_t buffer_size = 0;
};

// "<dir>/<name>.<sequence>.tmp" beside `target`; the name is converted lossily to UTF-8.
std::string temp_path_for(const std::string& target, std::uint64_t sequence);

// Streams bytes to a temporary file and replaces the target on commit(). Dropping the
// writer without commit() closes and removes the temporary file; the target is untouched.
// One thread at a time.
class AtomicFileWriter {
 public:
  // Opens `temp_path` (create, truncate). `io` must outlive the writer.
  static Result<AtomicFileWriter> open(std::string target, std::string temp_path,
                                       const AtomicWriteOptions& options = {},
                                       FileIo& io = file_io());
  // With a temporary name from the process-wide counter of general atomic writes.
  static Result<AtomicFileWriter> open(std::string target, const AtomicWriteOptions& options = {},
                                       FileIo& io = file_io());

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  Status write(std::string_view bytes);
  Status write(std::span<const std::uint8_t> bytes) {
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Flushes the buffer, fsyncs, renames over the target, fsyncs the directory, closes.
  // After a failure before the rename the temporary file is removed and the target is
  // unchanged; a failed directory fsync is reported although the new file is in place.
  Status commit();

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }
  std::uint64_t bytes_written() const { return written_; }

 private:
  AtomicFileWriter(FileIo& io, int fd, std::string target, std::string temp,
                   std::size_t buffer_size);
  Status write_through(const char* data, std::size_t size);
  Status flush_buffer();
  void abandon();

  FileIo* io_;
  int fd_ = -1;
  std::string target_;
  std::string temp_;
  std::vector<char> buffer_;
  std::size_t buffer_size_ = 0;
  std::uint64_t written_ = 0;
  bool done_ = false;
};

// Writes `data` as the whole new content of `path`, atomically.
Status write_file_atomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options = {}, FileIo& io = file_io());
inline Status write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                                const AtomicWriteOptions& options = {}, FileIo& io = file_io()) {
  return write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), options, io);
}

// Reads a whole file. Errors: ErrorKind::Io with errno ("open <path>: ...", "read <path>: ...").
Result<std::string> read_file(const std::string& path);

}  // namespace halvex::common
