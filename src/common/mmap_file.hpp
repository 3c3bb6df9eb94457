// Read-only, shared memory mapping of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvex::common {

// Owns a read-only MAP_SHARED mapping; the descriptor is closed once mapped. An empty file
// maps to an empty span (no mapping is made). The bytes stay valid until the object is
// destroyed or moved from; any thread may read them. The file must not be truncated while
// mapped (reads past the new end fault): the files mapped here are never rewritten in place.
class MappedFile {
 public:
  // Errors: ErrorKind::Io with errno ("open <path>: ...", "mmap <path>: ...").
  static Result<MappedFile> open(const std::string& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void reset();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace halvex::common
