// Dense multi-way union: set bits in a word array, then read the array back as a bitmap.
#include "filter/eval_union.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace halvex::filter {
namespace {

// Below this many sets CRoaring's own multi-way union is as fast.
constexpr std::size_t kDenseMinParts = 32;
// CRoaring's type code of an array container (at most 4096 values of one 65536 block).
constexpr std::uint8_t kArrayContainer = 2;

// True when every container of `r` is an array container: a small set whose values are
// cheap to list. Reads only the bitmap's type codes, not its containers.
bool only_array_containers(const Roaring& r) {
  const roaring_array_t& ra = r.roaring.high_low_container;
  for (std::int32_t i = 0; i < ra.size; ++i) {
    if (ra.typecodes[i] != kArrayContainer) return false;
  }
  return true;
}

// One past the largest 65536-block key of `r` (0 when empty).
std::uint32_t block_end(const Roaring& r) {
  const roaring_array_t& ra = r.roaring.high_low_container;
  return ra.size == 0 ? 0 : static_cast<std::uint32_t>(ra.keys[ra.size - 1]) + 1;
}

Roaring dense_union(std::span<const Roaring* const> parts, std::uint32_t blocks) {
  std::vector<std::uint64_t> words(static_cast<std::size_t>(blocks) * 1024);
  std::vector<std::uint32_t> scratch;
  for (const Roaring* p : parts) {
    const std::uint64_t n = p->cardinality();
    if (scratch.size() < n) scratch.resize(n);
    p->toUint32Array(scratch.data());
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t d = scratch[i];
      words[d >> 6] |= std::uint64_t{1} << (d & 63);
    }
  }
  // Read back in blocks so the value buffer stays small.
  Roaring out;
  std::vector<std::uint32_t> values;
  values.reserve(65536);
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t bits = words[w];
    while (bits != 0) {
      values.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
      bits &= bits - 1;
    }
    if (values.size() >= 65536 - 64) {
      out.addMany(values.size(), values.data());
      values.clear();
    }
  }
  out.addMany(values.size(), values.data());
  return out;
}

}  // namespace

Roaring union_of(std::span<const Roaring* const> parts) {
  if (parts.empty()) return {};
  if (parts.size() == 1) return *parts[0];
  if (parts.size() >= kDenseMinParts) {
    std::uint64_t containers = 0;
    std::uint32_t blocks = 0;
    bool small = true;
    for (const Roaring* p : parts) {
      if (!only_array_containers(*p)) {
        small = false;
        break;
      }
      containers += static_cast<std::uint64_t>(p->roaring.high_low_container.size);
      blocks = std::max(blocks, block_end(*p));
    }
    // Dense only while the word array (8 KiB per block) stays near the size of the data.
    if (small && blocks <= 4 * containers) return dense_union(parts, blocks);
  }
  return Roaring::fastunion(parts.size(), const_cast<const Roaring**>(parts.data()));
}

}  // namespace halvex::filter
