// StringPool: a compact, append-only list of strings held in one byte buffer.
//
// The document store keeps its dictionaries and external ids here instead of in a vector of
// std::string: one heap block for all bytes plus one 64-bit offset per string, so a short
// string costs its bytes + 8 rather than 32 + a heap block of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::index {

class StringPool {
 public:
  StringPool() = default;

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // String i; the view is valid while the pool is alive and not appended to. i < size().
  std::string_view operator[](std::size_t i) const {
    const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + begin, ends_[i] - begin);
  }

  void push_back(std::string_view s) {
    bytes_.append(s);
    ends_.push_back(bytes_.size());
  }
  void reserve(std::size_t strings, std::size_t total_bytes) {
    ends_.reserve(strings);
    bytes_.reserve(total_bytes);
  }
  void shrink_to_fit() {
    bytes_.shrink_to_fit();
    ends_.shrink_to_fit();
  }

  // All bytes, the strings concatenated without separators.
  std::string_view bytes() const { return bytes_; }
  // End offset of each string in bytes().
  const std::vector<std::uint64_t>& ends() const { return ends_; }
  // Heap bytes held (capacities).
  std::uint64_t heap_bytes() const { return bytes_.capacity() + 8 * ends_.capacity(); }
  // Sum over the strings of (16 + length): the accounting estimate of a string list.
  std::uint64_t estimate_bytes() const { return 16 * ends_.size() + bytes_.size(); }

  std::vector<std::string> to_vector() const;
  static StringPool from(const std::vector<std::string>& strings);

  bool operator==(const StringPool&) const = default;

 private:
  std::string bytes_;
  std::vector<std::uint64_t> ends_;
};

}  // namespace halvex::index
