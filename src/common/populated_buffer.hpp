// A writable byte buffer whose pages are mapped up front.
//
// Touching fresh memory page by page costs one fault per 4 KiB page, which on virtual
// machines dominates a large copy; buffers from 1 MiB on are mapped anonymously with
// MAP_POPULATE, so the kernel fills them in one go. Smaller ones come from operator new.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvex::common {

class PopulatedBuffer {
 public:
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

  PopulatedBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit PopulatedBuffer(std::size_t size);
  PopulatedBuffer(PopulatedBuffer&& other) noexcept;
  PopulatedBuffer& operator=(PopulatedBuffer&& other) noexcept;
  PopulatedBuffer(const PopulatedBuffer&) = delete;
  PopulatedBuffer& operator=(const PopulatedBuffer&) = delete;
  ~PopulatedBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // The raw allocation behind the class, for allocators that track sizes themselves.
  static std::uint8_t* allocate(std::size_t size);
  static void release(std::uint8_t* p, std::size_t size) noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace halvex::common
