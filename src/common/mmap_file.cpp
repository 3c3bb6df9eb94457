// Read-only memory mapping of a whole file.
#include "common/mmap_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace halvex::common {

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd;
  // A signal can interrupt the open before it yields a descriptor, so that case is tried again.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + path + ": "));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "stat " + path + ": "));
  }
  // Opening a directory read-only succeeds, so it is turned away here with a clear error.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(Error::from_errno(EISDIR, "mmap " + path + ": "));
  }
  // mmap rejects a length of zero, so an empty file becomes a default object with no mapping.
  if (st.st_size == 0) {
    ::close(fd);
    return MappedFile();
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // Taken before the close for the same reason, though it means something only if the mapping
  // failed.
  int err = errno;
  ::close(fd);  // the mapping keeps the file open
  if (p == MAP_FAILED) return fail(Error::from_errno(err, "mmap " + path + ": "));
  return MappedFile(static_cast<const std::uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  // Clearing the members afterwards makes a repeated reset harmless.
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace halvex::common
