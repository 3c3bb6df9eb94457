// Atomic whole-file writes through the FileIo seam.
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/utf8.hpp"

namespace halvex::common {
namespace {

// Replaces a file as a whole: AtomicFileWriter fills a temporary file, and commit flushes the
// buffer, syncs, closes and renames it over the target, then syncs the directory. Until the rename
// the target keeps its old content. A failed step before that, or destruction without a commit,
// leads to abandon, which removes the temporary file. done_ marks a writer that is finished either
// way. read_file stands apart and calls the system directly.
std::atomic<std::uint64_t> g_general_sequence{0};

std::string dir_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Re-labels an error of a descriptor call with the file it concerned.
Error with_path(const Error& e, const char* call, const std::string& path) {
  // Without an errno there is nothing to rebuild the message from, so such errors pass unchanged.
  if (e.kind != ErrorKind::Io || e.os_error == 0) return e;
  return Error::from_errno(e.os_error, std::string(call) + " " + path + ": ");
}

}  // namespace

std::string temp_path_for(const std::string& target, std::uint64_t sequence) {
  std::filesystem::path p(target);
  // Target "data/a.json" with sequence 3 gives "data/a.json.3.tmp". Sharing the target's directory
  // keeps the rename within one file system.
  std::string name = utf8_lossy(p.filename().string()) + "." + std::to_string(sequence) + ".tmp";
  return (p.parent_path() / name).string();
}

Result<AtomicFileWriter> AtomicFileWriter::open(std::string target, std::string temp_path,
                                                const AtomicWriteOptions& options, FileIo& io) {
  auto fd = io.open_write(temp_path, options.secret ? 0600 : 0666);
  if (!fd) return fail(fd.error());
  return AtomicFileWriter(io, *fd, std::move(target), std::move(temp_path), options.buffer_size);
}

Result<AtomicFileWriter> AtomicFileWriter::open(std::string target,
                                                const AtomicWriteOptions& options, FileIo& io) {
  // Each call takes a new number, so two writers of one target in this process get different
  // temporary files. The name must be built before target is moved from.
  std::string temp = temp_path_for(target, g_general_sequence.fetch_add(1));
  return open(std::move(target), std::move(temp), options, io);
}

AtomicFileWriter::AtomicFileWriter(FileIo& io, int fd, std::string target, std::string temp,
                                   std::size_t buffer_size)
    : io_(&io),
      fd_(fd),
      target_(std::move(target)),
      temp_(std::move(temp)),
      buffer_size_(buffer_size) {
  buffer_.reserve(buffer_size_);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : io_(other.io_),
      fd_(other.fd_),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      buffer_(std::move(other.buffer_)),
      buffer_size_(other.buffer_size_),
      written_(other.written_),
      done_(other.done_) {
  // Marks the source as finished, so its destructor neither closes the descriptor nor unlinks the
  // file that the new writer now owns.
  other.fd_ = -1;
  other.done_ = true;
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) {
    (void)io_->close(fd_);
    fd_ = -1;
  }
  // Best effort: a stray temporary file is harmless, a later write uses another name.
  (void)io_->unlink(temp_);
}

Status AtomicFileWriter::write_through(const char* data, std::size_t size) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
  // other 6.
  while (size > 0) {
    auto n = io_->write(fd_, data, size);
    if (!n) {
      Error e = with_path(n.error(), "write", temp_);
      abandon();
      return fail(std::move(e));
    }
    data += *n;
    size -= *n;
    written_ += *n;
  }
  return {};
}

Status AtomicFileWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  auto st = write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
  return st;
}

Status AtomicFileWriter::write(std::string_view bytes) {
  if (done_) return fail(ErrorKind::Internal, "write to a closed atomic file " + temp_);
  if (buffer_size_ == 0) return write_through(bytes.data(), bytes.size());
  // With a 100-byte buffer holding 80, 30 more bytes flush the 80 and are then buffered, while 150
  // bytes flush the 80 and go straight to the file. Flushing first keeps the bytes in order.
  if (buffer_.size() + bytes.size() > buffer_size_) {
    if (auto st = flush_buffer(); !st) return st;
    if (bytes.size() >= buffer_size_) return write_through(bytes.data(), bytes.size());
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Status AtomicFileWriter::commit() {
  if (done_) return fail(ErrorKind::Internal, "commit of a closed atomic file " + temp_);
  if (auto st = flush_buffer(); !st) return st;
  // The data must be on disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (auto st = io_->fsync(fd_); !st) {
    Error e = with_path(st.error(), "fsync", temp_);
    abandon();
    return fail(std::move(e));
  }
  if (auto st = io_->close(fd_); !st) {
    // The descriptor counts as gone even when close fails; a second close in abandon could hit a
    // number already reused elsewhere.
    fd_ = -1;
    Error e = with_path(st.error(), "close", temp_);
    abandon();
    return fail(std::move(e));
  }
  fd_ = -1;
  if (auto st = io_->rename(temp_, target_); !st) {
    abandon();
    return st;
  }
  // The temporary name is gone now, so nothing is left to abandon. An error from the directory
  // sync is returned although the target already has the new content.
  done_ = true;
  return io_->fsync_dir(dir_of(target_));
}

Status write_file_atomic(const std::string& path, std::string_view data,
                         const AtomicWriteOptions& options, FileIo& io) {
  auto writer = AtomicFileWriter::open(path, options, io);
  if (!writer) return fail(writer.error());
  if (auto st = writer->write(data); !st) return st;
  return writer->commit();
}

Result<std::string> read_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + path + ": "));
  std::string out;
  struct stat st;
  // The size is only a hint for reserving; the loop reads until end of file, whatever fstat
  // reported.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err, "read " + path + ": "));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace halvex::common
