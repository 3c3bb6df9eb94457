// StringPool: sealing, block lookup and conversions.
#include "index/doc_column_strings.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace halvex::index {

// Called by operator[] for a string outside the tail and the first block, so `begin` is below
// sealed_bytes_ and the search always finds a block. With block ends 10 and 25, begin 12 picks the
// second block, whose bytes start at 10, and reads from its byte 2.
std::string_view StringPool::sealed_at(std::uint64_t begin, std::uint64_t length) const {
  // Strings never cross a block edge: the block holding `begin` holds the whole string.
  const auto it = std::upper_bound(blocks_.begin(), blocks_.end(), begin,
                                   [](std::uint64_t b, const Block& k) { return b < k.end; });
  const std::uint64_t start = it == blocks_.begin() ? 0 : std::prev(it)->end;
  return {it->bytes->data() + (begin - start), length};
}

StringPool& StringPool::operator=(StringPool&& o) noexcept {
  if (this == &o) return *this;
  // The strings behind the blocks stay where they are, so first_ remains valid in the new owner.
  // The source's counters must drop to zero with its lists, or its next push_back would record
  // offsets past bytes it no longer holds.
  blocks_ = std::move(o.blocks_);
  sealed_bytes_ = std::exchange(o.sealed_bytes_, 0);
  first_ = std::exchange(o.first_, nullptr);
  first_end_ = std::exchange(o.first_end_, 0);
  tail_ = std::move(o.tail_);
  ends_ = std::move(o.ends_);
  o.blocks_.clear();
  o.tail_.clear();
  o.ends_.clear();
  return *this;
}

// Must run after each change to the front block: a join replaces that block's string, and first_
// would still point into the old one.
void StringPool::refresh_first() {
  first_ = blocks_.empty() ? nullptr : blocks_.front().bytes->data();
  first_end_ = blocks_.empty() ? 0 : blocks_.front().end;
}

void StringPool::seal(std::uint64_t join_below) {
  if (tail_.empty()) return;
  std::string bytes = std::move(tail_);
  // A moved-from string has no promised content, and push_back computes offsets from the tail's
  // size, so the tail must be truly empty here.
  tail_ = std::string();
  bytes.shrink_to_fit();
  sealed_bytes_ += bytes.size();
  blocks_.push_back({std::make_shared<const std::string>(std::move(bytes)), sealed_bytes_});
  // One seal can cascade. Blocks of 20 and 5 bytes followed by a new one of 7 become 20 and 12; a
  // new one of 15 would give 20, then 35. The offsets in ends_ do not change, since joining keeps
  // the byte order.
  while (blocks_.size() >= 2 && blocks_[blocks_.size() - 2].bytes->size() < join_below &&
         blocks_[blocks_.size() - 2].bytes->size() <= blocks_.back().bytes->size()) {
    const Block newer = std::move(blocks_.back());
    blocks_.pop_back();
    Block& older = blocks_.back();
    std::string joined;
    joined.reserve(older.bytes->size() + newer.bytes->size());
    joined.append(*older.bytes).append(*newer.bytes);
    // The older block gets a new string instead of being appended to, because copies of the pool
    // may share the old one.
    older = {std::make_shared<const std::string>(std::move(joined)), newer.end};
  }
  refresh_first();
}

void StringPool::shrink_to_fit() {
  seal();
  tail_.shrink_to_fit();
  ends_.shrink_to_fit();
}

void StringPool::copy_bytes(char* out) const {
  for (const Block& b : blocks_) {
    if (!b.bytes->empty()) std::memcpy(out, b.bytes->data(), b.bytes->size());
    out += b.bytes->size();
  }
  if (!tail_.empty()) std::memcpy(out, tail_.data(), tail_.size());
}

std::uint64_t StringPool::heap_bytes() const {
  std::uint64_t n = tail_.capacity() + 8 * ends_.capacity();
  for (const Block& b : blocks_) n += b.bytes->capacity();
  return n;
}

bool StringPool::operator==(const StringPool& o) const {
  // Equal end offsets mean equal counts and lengths, which also keeps o[i] in range below.
  if (ends_ != o.ends_) return false;
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    if ((*this)[i] != o[i]) return false;
  }
  return true;
}

std::vector<std::string> StringPool::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

StringPool StringPool::from(const std::vector<std::string>& strings) {
  StringPool pool;
  std::size_t total = 0;
  for (const auto& s : strings) total += s.size();
  pool.reserve(strings.size(), total);
  for (const auto& s : strings) pool.push_back(s);
  return pool;
}

}  // namespace halvex::index
