// Saving a collection's index after a write, and the compaction after a large import.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {

// Saves the collection's index in the background (on the blocking pool), unless the schema
// has persistence off. After a successful save, the overlay store drops every id whose last
// write the saved index holds, `purge_ids` among them (see Collection::purge_overlay_store: an
// id a later, unsaved fold took stays). Returns at once; never fails.
void schedule_persist(const std::shared_ptr<CollectionsState>& state,
                      std::shared_ptr<collection::Collection> collection,
                      std::vector<std::string> purge_ids);

// `text` with every path under `data_dir` named relative to it (the directory itself as
// "."), in its configured, absolute and canonical spellings: error answers show no
// absolute paths of the server's files.
std::string without_data_dir(std::string text, const std::filesystem::path& data_dir);

// Saves on the calling thread and returns the result: for writes whose answer must say
// whether they reached disk. Ok without persistence or data directory. The error's message
// names files relative to the data directory (the log event has the full paths). `purge_ids`
// as for schedule_persist.
Status persist_and_wait(const std::shared_ptr<CollectionsState>& state,
                        std::shared_ptr<collection::Collection> collection,
                        const std::vector<std::string>& purge_ids = {});

// The blocking body of one save; returns the save's error.
Status persist_job(CollectionsState& state,
                   const std::shared_ptr<collection::Collection>& collection,
                   const std::vector<std::string>& purge_ids);

// How long a save of a realtime collection waits for its overlay store to write the changes
// queued before it (Collection::wait_overlay_written); past it the save fails.
inline constexpr std::chrono::seconds kOverlayWrittenWait{30};

// A write into an overlay holding more documents than this is refused until it is compacted.
inline constexpr std::size_t kOverlayLimit = 9999;
// A load that leaves more documents than this in an overlay starts a compaction.
inline constexpr std::size_t kAutoCompactAbove = 1000;

// Folds the overlay into the index on the blocking pool, logs "Auto-compaction completed
// (HTTP import)" and saves, purging the folded ids. One at a time per collection, whatever
// path asked (queue_auto_compaction).
void spawn_import_auto_compaction(const std::shared_ptr<CollectionsState>& state,
                                  std::shared_ptr<collection::Collection> collection);

// Realtime writes ask before they write: TooManyRequests "Overlay full. Retry after
// compaction." while the overlay holds more than kOverlayLimit documents, else ok.
Status check_overlay_room(const collection::Collection& collection);
// After a realtime write that left `held` documents in the overlay: a background compaction
// when that is more than kAutoCompactAbove.
void compact_when_large(const std::shared_ptr<CollectionsState>& state,
                        const std::shared_ptr<collection::Collection>& collection,
                        std::size_t held);

}  // namespace halvex::services
