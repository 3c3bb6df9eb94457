// Inflated bytes kept in blocks allocated as they fill, then moved into one buffer of their
// exact size.
//
// A buffer that doubles holds its old copy and the new one at once while it grows, and reserves
// up to twice what was inflated. Here what is allocated runs at most one block past what is
// inflated, and take() frees each block as soon as it is copied; blocks of 4 MiB are at the
// mmap threshold the server sets (common/allocator), so each goes straight back to the system
// and the peak stays about the payload plus one block (a zlib import of 512 MiB of zeros:
// +521 MB, against +641 MB with a doubling buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace halvex::services {

class InflatedBlocks {
 public:
  static constexpr std::uint64_t kBlockBytes = std::uint64_t{4} << 20;

  std::uint64_t size() const { return size_; }
  std::uint64_t capacity() const { return capacity_; }
  // Allocates one block so that `bytes` fit in all; nothing when they already do.
  void reserve(std::uint64_t bytes);
  // Appends `n` bytes; they must fit the capacity.
  void append(const std::uint8_t* data, std::size_t n);
  // The bytes in one buffer of their size; the blocks are gone afterwards.
  std::vector<std::uint8_t> take();

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t filled = 0;
  };
  std::vector<Block> blocks_;
  std::size_t filling_ = 0;  // the first block that is not full
  std::uint64_t size_ = 0;
  std::uint64_t capacity_ = 0;
};

}  // namespace halvex::services
