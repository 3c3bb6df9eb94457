// BumpArena: a region allocator for short-lived scratch bytes, released all at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace halvex::builder {

// Hands out byte ranges from large blocks; nothing is freed one by one. Not thread-safe: one
// arena per worker.
class BumpArena {
 public:
  explicit BumpArena(std::size_t block_size = 64 * 1024) : block_size_(block_size) {}

  // A copy of `s` that lives until the next reset().
  std::string_view copy(std::string_view s);

  // Releases every block but the newest and rewinds that one. Views handed out before are
  // invalid afterwards.
  void reset();

  std::size_t block_count() const { return blocks_.size(); }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  std::size_t block_size_;
  std::vector<Block> blocks_;
  std::size_t used_ = 0;  // bytes used in blocks_.back()
};

}  // namespace halvex::builder
