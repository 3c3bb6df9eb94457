// The clean-up after a drop and the suspended-collection check.
#include "services/collection_lifecycle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "builder/build_timing.hpp"
#include "collection/collection.hpp"
#include "collection/collection_checks.hpp"
#include "collection/memory.hpp"
#include "common/log.hpp"
#include "persistence/overlay_store.hpp"
#include "services/collections_file.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {
namespace {

// The events keep the target they had when this lived among the routes.
constexpr const char* kTarget = "halvex::server::routes";
constexpr std::chrono::seconds kFlushCloseWait{60};

}  // namespace

void remove_collection_leftovers(CollectionsState& state, const std::string& name,
                                 std::shared_ptr<collection::Collection> removed) {
  // Names reach the file system only when they pass the creation rule (no separators, no dot
  // segments); remove_all removes a symbolic link itself, never what it points to.
  const bool removable = state.data_dir && collection::is_valid_collection_name(name);
  if (removable) {
    // Under the save lock: a save already running finishes first, a later one finds the
    // collection unregistered and writes nothing.
    std::lock_guard save(state.save_lock(name));
    if (auto st = collection::remove_collection_files(*state.data_dir, name); !st) {
      log::error(kTarget, fmt::format("Failed to delete index files: {}", st.error().message),
                 {{"collection", name}});
    }
  }
  if (auto sink = removed->take_overlay_flush()) {
    if (!close_overlay_sink(*sink, std::chrono::steady_clock::now() + kFlushCloseWait)) {
      log::warn(kTarget, "Overlay flush task still running at drop", {{"collection", name}});
    }
  }
  if (removable) {
    if (auto st = persistence::remove_overlay_store(*state.data_dir, name); !st) {
      log::error(kTarget, fmt::format("Failed to delete overlay db: {}", st.error().message),
                 {{"collection", name}});
    }
  }
  removed.reset();
  builder::purge_allocator_caches();
  log::info(kTarget, "Collection delete cleanup done", {{"collection", name}});
}

bool is_suspended_collection(CollectionsState& state, std::string_view name) {
  std::lock_guard lock(state.file_mutex);
  for (const auto& e : state.kept_entries) {
    if (e.schema.name == name) return true;
  }
  return false;
}

}  // namespace halvex::services
