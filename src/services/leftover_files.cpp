// The files a collection left under its name: removed for a recorded drop, kept otherwise.
#include "services/leftover_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "collection/collection_checks.hpp"
#include "common/log.hpp"
#include "persistence/collection_files.hpp"
#include "persistence/overlay_store.hpp"

namespace halvex::services {
namespace {

// Settles files that collections left on disk under their names. A drop record is the permission
// to delete: with one, the index files and overlay store are removed and then the record itself;
// without one, files are kept or moved aside. One entry point sweeps the whole data directory,
// logging failures and going on, while the other clears a single name before a collection is
// created and returns its failure to the caller.
constexpr const char* kTarget = "halvex::persistence";

// Removes the files of the recorded drop `name`, says so in the INFO line, then removes the
// record.
Status remove_recorded(const std::filesystem::path& data_dir, const std::string& name) {
  // The record goes last: if removing the files fails, it remains and a later run can try again.
  if (auto st = remove_leftover_files(data_dir, name); !st) return st;
  log::info(kTarget, "Removed the files of a dropped collection", {{"collection", name}});
  return persistence::remove_drop_record(data_dir, name);
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Status remove_leftover_files(const std::filesystem::path& data_dir, std::string_view name) {
  if (auto st = persistence::remove_collection_index_files(data_dir, name); !st) return st;
  return persistence::remove_overlay_store(data_dir, name);
}

// With `listed` null the recorded drops are still carried out, but unlisted files are not
// reported, since there is nothing to compare them with.
void settle_collection_files(const std::filesystem::path& data_dir,
                             const std::vector<std::string>* listed) {
  const auto recorded = persistence::recorded_drops(data_dir);
  for (const std::string& name : recorded) {
    // A name no collection could have is not touched.
    if (!collection::is_valid_collection_name(name)) continue;
    if (listed != nullptr && holds(*listed, name)) {
      // The list was written before the drop (a snapshot's copy, a list put back): it wins.
      log::warn(kTarget, "A drop record names a collection collections.json lists; kept it",
                {{"collection", name}});
      if (auto st = persistence::remove_drop_record(data_dir, name); !st) {
        log::error(kTarget, "Failed to remove a drop record",
                   {{"collection", name}, {"error", st.error().message}});
      }
      // The files stay even when removing the stale record failed.
      continue;
    }
    if (auto st = remove_recorded(data_dir, name); !st) {
      log::error(kTarget, "Failed to remove the files of a dropped collection",
                 {{"collection", name}, {"error", st.error().message}});
    }
  }
  if (listed == nullptr) return;
  for (const std::string& name : persistence::collections_with_files(data_dir)) {
    // Recorded names were dealt with above, including those whose removal failed and was logged.
    // The binary search relies on `recorded` being sorted.
    if (!collection::is_valid_collection_name(name) || holds(*listed, name) ||
        std::binary_search(recorded.begin(), recorded.end(), name)) {
      continue;
    }
    log::warn(kTarget, "Kept the files of a collection collections.json does not list",
              {{"collection", name}});
  }
}

Status clear_files_for_creation(const CollectionsState& state, const std::string& name) {
  if (!state.data_dir || !collection::is_valid_collection_name(name)) return {};
  const std::filesystem::path& dir = *state.data_dir;
  auto recorded = persistence::has_drop_record(dir, name);
  if (recorded && *recorded) {
    // A failed removal is folded into `recorded`, so the check below answers it and an unreadable
    // record alike.
    if (auto st = remove_recorded(dir, name); !st) recorded = std::unexpected(st.error());
  }
  if (!recorded) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to remove the files an earlier collection `{}` left: {}", name,
                            recorded.error().message));
  }
  // A recorded drop has just had its files removed, so nothing is left to move aside.
  if (*recorded) return {};
  // Without a record nothing shows that these files were meant to be deleted, so they are moved
  // rather than removed; if that fails, creation is refused instead of starting on top of them.
  auto moved = persistence::move_collection_files_aside(dir, name);
  if (!moved) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to move aside the files an earlier collection `{}` left: {}",
                            name, moved.error().message));
  }
  // An empty path means nothing was moved.
  if (!moved->empty()) {
    log::warn(kTarget, "Moved aside the files of a collection collections.json does not list",
              {{"collection", name}, {"path", moved->string()}});
  }
  return {};
}

}  // namespace halvex::services
