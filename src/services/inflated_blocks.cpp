// Inflated bytes in blocks allocated as they fill.
#include "services/inflated_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace halvex::services {

void InflatedBlocks::reserve(std::uint64_t bytes) {
  if (bytes <= capacity_) return;
  const auto n = static_cast<std::size_t>(bytes - capacity_);
  // Not zeroed: a page is touched only when inflated bytes are copied into it.
  blocks_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(n), n, 0});
  capacity_ = bytes;
}

void InflatedBlocks::append(const std::uint8_t* data, std::size_t n) {
  size_ += n;
  while (n > 0) {
    Block& b = blocks_[filling_];
    const std::size_t part = std::min(n, b.size - b.filled);
    std::memcpy(b.data.get() + b.filled, data, part);
    b.filled += part;
    data += part;
    n -= part;
    if (b.filled == b.size) ++filling_;
  }
}

std::vector<std::uint8_t> InflatedBlocks::take() {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size_));
  for (Block& b : blocks_) {
    out.insert(out.end(), b.data.get(), b.data.get() + b.filled);
    b.data.reset();
  }
  blocks_.clear();
  filling_ = 0;
  size_ = capacity_ = 0;
  return out;
}

}  // namespace halvex::services
