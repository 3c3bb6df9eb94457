/*
 * Builds a changed copy of a collection's bundle, with segments swapped for packed copies within a
 * byte allowance, and publishes it only if the bundle it started from is still current.
 */
#include "collection/segment_packing.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/log.hpp"
#include "persistence/bundle_persist.hpp"

namespace halvex::collection {

std::size_t pack_segments(Collection& collection, std::uint64_t max_bytes) {
  const BundlePtr current = collection.current_bundle();
  index::IndexBundle next = *current;
  std::size_t packed = 0;
  std::uint64_t copied_bytes = 0;  // the copies live beside the originals until the swap
  for (auto& segment : next.segments) {
    if (segment->packed) continue;
    const std::uint64_t bytes = segment->memory_breakdown().total_bytes;
    // Clamping keeps the unsigned subtraction from wrapping. With a limit of 100 and 70 copied, a
    // segment of 40 is skipped, yet a later one of 20 still fits.
    if (bytes > max_bytes - std::min(copied_bytes, max_bytes)) continue;
    auto copy = segment->packed_copy();
    if (!copy) continue;
    auto packed_segment = std::make_shared<const index::IndexSegment>(std::move(*copy));
    persistence::note_segment_copy(segment, packed_segment);
    segment = std::move(packed_segment);
    copied_bytes += bytes;
    ++packed;
  }
  // A refused swap reports 0 even though copies were made.
  if (packed == 0 || !collection.replace_bundle_if_current(current, std::move(next))) return 0;
  log::debug("halvex::memory", "segments packed",
             {{"collection", collection.name()}, {"segments", std::uint64_t{packed}}});
  return packed;
}

std::size_t pack_all_segments(const CollectionRegistry& registry, std::uint64_t available_bytes) {
  std::size_t packed = 0;
  for (const auto& collection : registry.snapshot()) {
    packed += pack_segments(*collection, available_bytes / 4);
  }
  return packed;
}

}  // namespace halvex::collection
