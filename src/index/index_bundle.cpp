// IndexBundle: construction and the primary segment.
#include "index/index_bundle.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"

namespace halvex::index {

IndexBundle IndexBundle::empty(std::shared_ptr<const schema::Schema> schema) {
  return from_segment(IndexSegment::empty(), std::move(schema));
}

IndexBundle IndexBundle::from_segment(IndexSegment segment,
                                      std::shared_ptr<const schema::Schema> schema) {
  IndexBundle b;
  // Read before the next line moves the segment away.
  b.doc_count = segment.doc_count();
  b.segments.push_back(std::make_shared<const IndexSegment>(std::move(segment)));
  // One empty bitmap for the one segment, so deleted stays parallel to segments.
  b.deleted.emplace_back();
  b.schema = std::move(schema);
  return b;
}

std::shared_ptr<const IndexSegment> IndexBundle::primary_segment() const {
  if (segments.empty()) {
    constexpr const char* kMessage = "IndexBundle::primary_segment called on empty bundle";
    log::error("halvex::index", "PANIC", {{"message", kMessage}});
    std::fprintf(stderr, "PANIC: %s\n", kMessage);
    // There is no segment to return here, so the process ends instead of reading the front of an
    // empty vector.
    std::abort();
  }
  return segments.front();
}

IndexMemoryBreakdown IndexBundle::memory_breakdown() const {
  IndexMemoryBreakdown sum;
  for (const auto& segment : segments) {
    // A null entry adds nothing to the sum; primary_segment, in contrast, hands out the first
    // pointer without testing it.
    if (segment) sum += segment->memory_breakdown();
  }
  return sum;
}

std::uint64_t IndexBundle::segment_doc_count() const {
  // The sum is 64-bit, so several segments with large 32-bit counts do not wrap it.
  std::uint64_t n = 0;
  for (const auto& segment : segments) {
    if (segment) n += segment->doc_count();
  }
  return n;
}

}  // namespace halvex::index
