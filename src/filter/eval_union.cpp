// Dense multi-way union: set bits in a word array, then read the array back as a bitmap.
#include "filter/eval_union.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace halvex::filter {
namespace {

// Below this many sets, or above this many documents per set on average, CRoaring's own
// multi-way union is as fast.
constexpr std::size_t kDenseMinParts = 32;
constexpr std::uint64_t kDenseMaxAveragePart = 4096;

Roaring dense_union(std::span<const Roaring* const> parts, std::uint32_t max_doc,
                    std::uint64_t largest) {
  std::vector<std::uint64_t> words(static_cast<std::size_t>(max_doc) / 64 + 1);
  std::vector<std::uint32_t> scratch(static_cast<std::size_t>(largest));
  for (const Roaring* p : parts) {
    const std::uint64_t n = p->cardinality();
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
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    std::uint32_t max_doc = 0;
    for (const Roaring* p : parts) {
      const std::uint64_t n = p->cardinality();
      if (n == 0) continue;
      total += n;
      largest = std::max(largest, n);
      max_doc = std::max(max_doc, p->maximum());
    }
    if (total == 0) return {};
    // Dense only while the word array stays near the size of the data it holds.
    if (total / parts.size() <= kDenseMaxAveragePart && max_doc / 64 <= 4 * total) {
      return dense_union(parts, max_doc, largest);
    }
  }
  return Roaring::fastunion(parts.size(), const_cast<const Roaring**>(parts.data()));
}

}  // namespace halvex::filter
