// Byte-order sorting with an integer head per key.
#include "builder/byte_order.hpp"

#include <tbb/parallel_sort.h>

#include <algorithm>

namespace halvex::builder {
namespace {

struct HeadKey {
  std::uint64_t head;  // the first 8 bytes, big-endian, zero-padded
  std::uint32_t index;
};

std::uint64_t head_of(std::string_view s) {
  std::uint64_t h = 0;
  const std::size_t n = std::min<std::size_t>(s.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    h |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * (7 - i));
  }
  return h;
}

// Below this many keys a plain sort on the calling thread is cheaper than tasks.
constexpr std::size_t kParallelSortFrom = 4096;

}  // namespace

std::vector<std::uint32_t> byte_order(std::span<const std::string_view> keys) {
  std::vector<HeadKey> keyed(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keyed[i] = HeadKey{head_of(keys[i]), static_cast<std::uint32_t>(i)};
  }
  // Equal heads mean equal first bytes (zero padding only ties a shorter key with one that
  // continues in zero bytes, which the full comparison then orders).
  auto less = [keys](const HeadKey& a, const HeadKey& b) {
    if (a.head != b.head) return a.head < b.head;
    const std::string_view x = keys[a.index];
    const std::string_view y = keys[b.index];
    if (x != y) return x < y;
    return a.index < b.index;
  };
  if (keyed.size() < kParallelSortFrom) {
    std::sort(keyed.begin(), keyed.end(), less);
  } else {
    tbb::parallel_sort(keyed.begin(), keyed.end(), less);
  }
  std::vector<std::uint32_t> out(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].index;
  return out;
}

index::IdMap build_id_map(const index::StringPool& ids, std::uint32_t n) {
  std::vector<std::string_view> views(n);
  std::size_t bytes = 0;
  for (std::uint32_t i = 0; i < n && i < ids.size(); ++i) {
    views[i] = ids[i];
    bytes += views[i].size();
  }
  const std::vector<std::uint32_t> order = byte_order(views);
  index::IdMap out;
  out.ids.reserve(n, bytes);
  out.doc_numbers.reserve(n);
  for (const std::uint32_t doc : order) {
    out.ids.push_back(views[doc]);
    out.doc_numbers.push_back(doc);
  }
  return out;
}

}  // namespace halvex::builder
