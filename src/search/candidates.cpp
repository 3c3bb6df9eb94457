// Candidate lists.
#include "search/candidates.hpp"

#include <algorithm>

namespace halvex::search {

std::vector<std::uint32_t> collect_candidates(const Roaring& candidates) {
  // Must have its full size before the next call, which writes through a bare pointer and does not
  // grow the vector.
  std::vector<std::uint32_t> out(candidates.cardinality());
  candidates.toUint32Array(out.data());
  return out;
}

std::vector<std::uint32_t> collect_candidates_capped(const Roaring& candidates, std::uint64_t cap) {
  const std::uint64_t n = std::min<std::uint64_t>(candidates.cardinality(), cap);
  std::vector<std::uint32_t> out(n);
  // Offset 0 and limit n count set members, not document numbers.
  if (n > 0) candidates.rangeUint32Array(out.data(), 0, n);
  return out;
}

}  // namespace halvex::search
