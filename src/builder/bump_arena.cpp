// BumpArena: blocks of at least the configured size, larger for an oversized request.
#include "builder/bump_arena.hpp"

#include <algorithm>
#include <cstring>

namespace halvex::builder {

std::string_view BumpArena::copy(std::string_view s) {
  if (s.empty()) return {};
  if (blocks_.empty() || blocks_.back().size - used_ < s.size()) {
    const std::size_t size = std::max(block_size_, s.size());
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size});
    used_ = 0;
  }
  char* dst = blocks_.back().data.get() + used_;
  std::memcpy(dst, s.data(), s.size());
  used_ += s.size();
  return {dst, s.size()};
}

void BumpArena::reset() {
  if (blocks_.size() > 1) {
    blocks_.erase(blocks_.begin(), blocks_.end() - 1);
  }
  used_ = 0;
}

}  // namespace halvex::builder
