// The process-wide counter behind SnapshotStamp.
#include "common/snapshot_stamp.hpp"

#include <atomic>

namespace halvex::common {

std::uint64_t SnapshotStamp::next() noexcept {
  // 2^64 stamps are never used up.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace halvex::common
