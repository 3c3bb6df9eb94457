// The automatic compaction after realtime writes: one job per collection on the blocking pool
// at a time, for every path that asks (HTTP writes and imports, analytics flushes, ingest).
#pragma once

#include <functional>
#include <memory>

#include "services/collections_state.hpp"

namespace halvex::collection {
class Collection;
}

namespace halvex::services {

// The work of one automatic compaction (fold, log, save), run on a blocking thread.
using AutoCompactionBody =
    std::function<void(CollectionsState&, const std::shared_ptr<collection::Collection>&)>;

// Queues `body` for `collection` on the blocking pool unless a compaction of it is already
// pending (this request is folded into it) or running (then one more follows it, with the
// running job's body, when the overlay still holds more than kAutoCompactAbove documents as
// it starts). A busy collection so holds at most one blocking thread for its compactions.
void queue_auto_compaction(const std::shared_ptr<CollectionsState>& state,
                           std::shared_ptr<collection::Collection> collection,
                           AutoCompactionBody body);

}  // namespace halvex::services
