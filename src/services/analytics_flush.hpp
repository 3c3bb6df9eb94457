// The analytics flush: the pending counts of the analytics rules written into their
// collections as client writes are (query documents into the destination collection, counter
// deltas into the live documents).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "llm/embedding_job.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {

// What a flush did not write.
struct AnalyticsFlush {
  // One per batch whose write failed (put back pending), in the order met.
  std::vector<Error> failed;
  // Internal "Analytics flush task failed: {}" when the flush stopped early (the batches it
  // did not reach are put back).
  std::optional<Error> stopped;
};

// Takes the pending counts of the rules whose collections (the rule's and a query rule's
// destination) `may_flush` allows (the others stay pending) and writes each batch through its
// collection's write path under the collection's write lock, embedding through `spawn`. One
// flush at a time; runs on the calling thread, which may wait.
AnalyticsFlush flush_analytics(const std::shared_ptr<CollectionsState>& state,
                               common::FunctionRef<bool(std::span<const std::string>)> may_flush,
                               const llm::JobSpawner& spawn);

}  // namespace halvex::services
