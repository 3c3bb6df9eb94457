// collections.json for the live registry: the rewrite after every collection change, the
// restore at start-up, and the storage services the registry's collections use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// What a shutdown drain still waits for, as it reports while it waits.
struct DrainLeft {
  // Acknowledged overlay writes (upserts and deletes) not committed yet, and the flush tasks
  // that have not ended.
  std::size_t unwritten = 0;
  std::size_t stores_writing = 0;
  // Background jobs (saves, compactions, request-pool jobs) and write requests still running
  // (none of them answered yet).
  std::size_t background_jobs = 0;
  std::size_t writes_running = 0;
};

struct DrainWatch {
  // How long write requests still running (never answered, so nothing of theirs is
  // acknowledged) and flush tasks holding no acknowledged write are waited for. Acknowledged
  // writes and background saves are waited for as long as they take.
  std::chrono::steady_clock::duration unacknowledged_limit = std::chrono::seconds(10);
  // Called with what is left after `first_report`, then every `report_every`, while the drain
  // waits. Null: no reports.
  std::function<void(const DrainLeft&)> report;
  std::chrono::steady_clock::duration first_report = std::chrono::seconds(1);
  std::chrono::steady_clock::duration report_every = std::chrono::seconds(5);
};

struct DrainOutcome {
  // Every background job ended (none was given up on with the write requests still running).
  bool finished = true;
  // Acknowledged writes (overlay upserts and deletes) not on disk: those the flush tasks could
  // not commit (a store whose last attempt at its batch failed once its queue closed), and the
  // collections they belong to.
  std::size_t unwritten = 0;
  std::vector<std::string> unwritten_collections;
  // Flush tasks given up on while they held no acknowledged write (a purge only).
  std::size_t stores_not_closed = 0;
  // When the jobs did not all end: write requests still running (none of them answered
  // yet) and the other background jobs (index saves, compactions).
  std::size_t writes_running = 0;
  std::size_t background_jobs = 0;
};

// Waits for the background jobs (saves, compactions) to end, closes every live collection's
// overlay flush queue, waits for the jobs again and then for every flush task to write what
// its queue held and end. Nothing acknowledged is given up on for time: saves and flush tasks
// are waited for as long as they take, and a store gives up only on a batch it cannot commit
// once its queue is closed (DrainOutcome::unwritten). Write requests still running and flush
// tasks left with their own upkeep only are waited for `watch.unacknowledged_limit`.
DrainOutcome drain_collections(CollectionsState& state, const DrainWatch& watch = {});

}  // namespace halvex::services
