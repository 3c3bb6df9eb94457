// The analytics flush: the pending counts of the analytics rules written into their
// collections as client writes are (query documents into the destination collection, counter
// deltas into the live documents).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "llm/embedding_job.hpp"
#include "services/collections_state.hpp"

namespace halvex::analytics {
struct FlushMark;
}

namespace halvex::services {

// What a flush did not write.
struct AnalyticsFlush {
  // One per batch whose write failed (put back pending), in the order met.
  std::vector<Error> failed;
  // Internal "Analytics flush task failed: {}" when the flush stopped early (the batches it
  // did not reach are put back); ServiceUnavailable when it took nothing because the server
  // is shutting down.
  std::optional<Error> stopped;
  // One per document a destination refused: skipped (and logged), the rest of its batch
  // written; not put back.
  std::vector<Error> refused;
};

// The caller's check of a rule's collections (the rule's and a query rule's destination):
// the names as resolved through the aliases, in the same order, or nullopt when refused.
using FlushCheck =
    common::FunctionRef<std::optional<std::vector<std::string>>(std::span<const std::string>)>;

// Takes the pending counts of the rules whose collections `may_flush` allows (the others stay
// pending) and writes each batch, into the collections as resolved by that check, through the
// collection's write path under its write lock, embedding through `spawn`. One flush at a
// time; runs on the calling thread, which may wait. A batch whose owner has counts in
// analytics_pending.json (a clean stop kept them) is marked there, with what its write sets,
// before the write and taken out of the file after it: a kill at any moment leaves each kept
// count written or pending, once (load_analytics_pending reads the mark against the documents).
// The counts of a suspended collection (source or destination) wait, pending, for its resume.
// Once shutdown has begun (CollectionsState::refusing_writes) a flush takes nothing and stops
// with ServiceUnavailable "Server is shutting down".
AnalyticsFlush flush_analytics(const std::shared_ptr<CollectionsState>& state, FlushCheck may_flush,
                               const llm::JobSpawner& spawn);

// What a flush mark's document holds now (analytics::FlushedValue), in the collection of the
// mark's name when it has the mark's life; 0 when there is none.
std::int64_t flushed_value(CollectionsState& state, const analytics::FlushMark& mark,
                           std::string_view key);

}  // namespace halvex::services
