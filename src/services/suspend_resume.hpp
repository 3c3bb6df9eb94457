// Suspend and resume of a collection. A suspended collection is absent from the registry while
// its entry stays in collections.json (CollectionsState::kept_entries carries it through every
// rewrite), with its saved index and overlay store on disk. Both run under the build lock, as
// creation and drop do, so one name is never in two of them at once; both also hold the
// collection's write lock, so no document write lands between the save and the removal.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/result.hpp"
#include "services/build_lock.hpp"

namespace halvex::services {

struct CollectionsState;

// Saves the live collection `resolved` (a name already resolved and checked against the key),
// moves its entry to the kept ones and takes it out of the registry, then closes its overlay
// flush task. Refused (BadRequest) while aliases point at it or when its persistence is off;
// NotFound when it is not live; Internal when the save or the rewrite fails, changing nothing.
// Call with the build lock held in `build`, taken before `resolved` was resolved, so no alias
// moves in between. The number of documents its index held.
Result<std::uint64_t> suspend_collection(CollectionsState& state,
                                         const std::unique_lock<BuildLock>& build,
                                         const std::string& resolved);

// Loads the suspended collection `name` back from its saved index, entry and overlay store
// and registers it, under `build_lock` (taken here). Refused: Conflict when it is live,
// NotFound when nothing is saved under the name, ServiceUnavailable when the index's expected
// size would pass `memory_limit_bytes` (0: no limit), Internal when the files cannot be read.
// The number of documents its index holds.
Result<std::uint64_t> resume_collection(CollectionsState& state, BuildLock& build_lock,
                                        std::uint64_t memory_limit_bytes, const std::string& name);

}  // namespace halvex::services
