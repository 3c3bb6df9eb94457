// collections.json for the live registry: the rewrite after every collection change, the
// restore at start-up, and the storage services the registry's collections use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "collection/storage_hooks.hpp"
#include "common/result.hpp"
#include "persistence/overlay_store_flush.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {

// Rewrites collections.json from every live collection (registry order) plus the kept
// entries of suspended collections. Logs "Failed to persist collections: {}" on failure.
// A state without a data directory writes nothing.
Status save_collections(CollectionsState& state);

// save_collections for a caller that holds state.file_mutex: `adjust` (when given) changes the
// entries before they are written.
Status save_collections_locked(
    CollectionsState& state,
    const std::function<void(std::vector<schema::PersistedCollection>&)>& adjust = {});

// The collections.json steps of a schema change, as update_schema's `before_swap` and
// `after_swap`: the file takes the changed entry before the swap, and no other rewrite runs
// between that write and the swap (it would list the schema being replaced). A failed write
// sets `unsaved` to its error ("Failed to persist collections: …"). `after_swap` may be called
// again after the change (also when it failed). `state` and `unsaved` must outlive the steps.
struct SchemaFileSteps {
  std::function<Status(const schema::Schema&)> before_swap;
  std::function<void()> after_swap;
};
SchemaFileSteps schema_file_steps(CollectionsState& state, std::optional<Error>& unsaved);

// The collection's overlay sink over a started overlay flush task.
std::shared_ptr<collection::OverlaySink> make_overlay_store_sink(persistence::OverlayFlush flush);
// Closes the sink's flush queue and waits until its task has written what the queue held and
// ended, or `deadline` passes. True when the task ended (also for a sink of another kind).
bool close_overlay_sink(collection::OverlaySink& sink,
                        std::chrono::steady_clock::time_point deadline);

// The index saver, the overlay store opener and the metric observers for the registry.
// `state` is looked up lazily (the registry is created with these hooks before the state).
collection::StorageHooks make_storage_hooks(std::weak_ptr<CollectionsState> state);

// Fills the empty registry from collections.json: first the recorded drops a kill cut short
// lose their files (settle_collection_files; the files of a name merely unlisted are kept),
// then each entry's bundle, then (realtime with persistence) its overlay and flush task, then
// the registry entry. An invalid
// collections.json is moved aside (no collections), an invalid index or overlay store
// quarantined by their loads; an environment error reading collections.json, an index or an
// overlay store (permissions, open files, memory, a directory in its place) is returned, naming
// the file, with nothing touched: start-up then ends.
Status restore_collections(CollectionsState& state, std::uint64_t overlay_flush_interval_ms);

struct DrainOutcome {
  // Every background save ended by the deadline, and every flush task ended or holds no
  // acknowledged write.
  bool finished = true;
  // Acknowledged writes (overlay upserts and deletes) not on disk: those the ended flush tasks
  // could not commit and those the running ones have not committed yet.
  std::size_t unwritten = 0;
  // Flush tasks still running at the deadline, with or without acknowledged writes.
  std::size_t stores_not_closed = 0;
  // When the jobs did not all end: write requests still running (none of them answered
  // yet) and the other background jobs (index saves, compactions).
  std::size_t writes_running = 0;
  std::size_t background_jobs = 0;
};

// Closes every live collection's overlay flush queue, then waits for the flush tasks and the
// background saves until `deadline`.
DrainOutcome drain_collections(CollectionsState& state,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace halvex::services
