// StorageHooks: the saving services and metrics a collection's compactions call, supplied by
// the application so this module needs neither the index files nor the metrics registry.
// An empty hook is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "index/index_bundle.hpp"

namespace halvex::collection {

class OverlaySink;

struct StorageHooks {
  // Claims a new segment generation for the collection (creates its directory).
  std::function<Result<std::uint64_t>(const std::filesystem::path& data_dir,
                                      const std::string& collection)>
      claim_segment_generation;
  // Saves a bundle; saves of one collection are serialised by the implementation.
  std::function<Status(const std::filesystem::path& data_dir, const std::string& collection,
                       const index::IndexBundle& bundle)>
      persist_bundle;
  // Opens the collection's overlay store and starts its flush task.
  std::function<Result<std::shared_ptr<OverlaySink>>(const std::filesystem::path& data_dir,
                                                     const std::string& collection,
                                                     std::uint64_t flush_interval_ms)>
      open_overlay_store;
  // halvex_compaction_total + halvex_compaction_duration_seconds.
  std::function<void(std::string_view collection, double seconds)> compaction_observed;
  // Called on the caller's thread before a save is handed to a thread of its own; the callback
  // it returns runs when that save ends, so shutdown counts the save from the moment it is
  // queued, not only once its thread runs.
  std::function<std::function<void()>()> save_queued;
  // halvex_persistence_save_duration_seconds.
  std::function<void(std::string_view collection, double seconds)> save_observed;
};

}  // namespace halvex::collection

namespace halvex::collection {

// Hooks backed by the index files and overlay store of the persistence module; no metrics.
StorageHooks default_storage_hooks();

}  // namespace halvex::collection
