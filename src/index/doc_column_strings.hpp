// StringPool: a compact, append-only list of strings held in a few byte buffers.
//
// The document store keeps its dictionaries and external ids here instead of in a vector of
// std::string: the bytes in large blocks plus one 64-bit offset per string, so a short
// string costs its bytes + 8 rather than 32 + a heap block of its own. Sealed bytes are
// immutable and shared by copies of the pool, so a merge that keeps a dictionary whole and
// appends to it copies only the offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::index {

class StringPool {
 public:
  StringPool() = default;
  StringPool(const StringPool&) = default;
  StringPool& operator=(const StringPool&) = default;
  // A moved-from pool is empty.
  StringPool(StringPool&& o) noexcept { *this = std::move(o); }
  StringPool& operator=(StringPool&& o) noexcept;

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // String i; the view is valid while the pool is alive and not appended to. i < size().
  std::string_view operator[](std::size_t i) const {
    const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    const std::uint64_t length = ends_[i] - begin;
    if (begin >= sealed_bytes_) return {tail_.data() + (begin - sealed_bytes_), length};
    if (begin < first_end_) return {first_ + begin, length};
    return sealed_at(begin, length);
  }

  void push_back(std::string_view s) {
    tail_.append(s);
    ends_.push_back(sealed_bytes_ + tail_.size());
  }
  // Room for `strings` more strings of `total_bytes` in all.
  void reserve(std::size_t strings, std::size_t total_bytes) {
    ends_.reserve(ends_.size() + strings);
    tail_.reserve(tail_.size() + total_bytes);
  }
  // Blocks of at least this many bytes are never joined again.
  static constexpr std::uint64_t kJoinBelow = std::uint64_t{2} << 20;
  // Seals the bytes appended so far: copies of the pool then share them. Adjacent sealed
  // blocks are joined while the older one is not larger than the newer and smaller than
  // `join_below`: a pool grown by many appends keeps few blocks, and no seal copies more than
  // about twice `join_below` bytes.
  void seal(std::uint64_t join_below = kJoinBelow);
  // Seals and releases spare capacity.
  void shrink_to_fit();

  // Number of bytes of all strings together.
  std::uint64_t byte_size() const { return sealed_bytes_ + tail_.size(); }
  // Copies every string's bytes, concatenated without separators, to `out` (byte_size()
  // bytes).
  void copy_bytes(char* out) const;
  // End offset of each string in the concatenated bytes.
  const std::vector<std::uint64_t>& ends() const { return ends_; }
  // Heap bytes held (capacities; shared blocks counted in full).
  std::uint64_t heap_bytes() const;
  // Sum over the strings of (16 + length): the accounting estimate of a string list.
  std::uint64_t estimate_bytes() const { return 16 * ends_.size() + byte_size(); }

  std::vector<std::string> to_vector() const;
  static StringPool from(const std::vector<std::string>& strings);

  // By the strings, however their bytes are held.
  bool operator==(const StringPool& o) const;

 private:
  struct Block {
    std::shared_ptr<const std::string> bytes;
    std::uint64_t end = 0;  // offset just past the block's bytes
  };
  std::string_view sealed_at(std::uint64_t begin, std::uint64_t length) const;
  void refresh_first();

  std::vector<Block> blocks_;       // sealed bytes, in order
  std::uint64_t sealed_bytes_ = 0;  // bytes in blocks_
  const char* first_ = nullptr;     // the first block's bytes
  std::uint64_t first_end_ = 0;     // and their end
  std::string tail_;                // bytes appended since the last seal
  std::vector<std::uint64_t> ends_;
};

}  // namespace halvex::index
