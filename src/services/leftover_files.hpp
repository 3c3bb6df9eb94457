// What a collection left on disk under its name once collections.json stopped listing it. A
// drop records the name (persistence::write_drop_record) once the list has forgotten it, and
// only a recorded name's files are removed: by the drop's clean-up, at start-up when a kill
// cut that short, or before a collection of the name is created. The files of a name the list
// merely does not hold (a list moved aside or lost, then rewritten by a later change) are kept
// where they are, so the list put back serves them again, and moved aside under
// "unlisted/" when a collection of the name is created, so that no file of one collection is
// read as another's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {

// Removes every file of `name`: its index and text files (the manifest first), then its
// overlay store. For a name no collection holds and whose store is not open. The first
// failure is returned.
Status remove_leftover_files(const std::filesystem::path& data_dir, std::string_view name);

// Start-up, before any collection loads. For every recorded drop: when `listed` (the names of
// a list read whole; null when it was missing or moved aside) holds the name, the record is
// void (a WARN, the record removed, the files kept); otherwise the name's files are removed
// with the INFO line "Removed the files of a dropped collection", then the record. A removal
// that fails is an ERROR and keeps the record (a creation of the name tries again). The files
// of any other name `listed` does not hold are kept, with the WARN line "Kept the files of a
// collection collections.json does not list" per name.
void settle_collection_files(const std::filesystem::path& data_dir,
                             const std::vector<std::string>* listed);

// Before a collection named `name` (a valid name no live or suspended collection holds) is
// created: a recorded drop's files are removed (the INFO line above) and then its record;
// files of the name without a record are moved aside (persistence::move_collection_files_aside,
// WARN "Moved aside the files of a collection collections.json does not list"). A failure is
// the error Internal "Failed to remove the files an earlier collection `{name}` left: {cause}"
// (or "Failed to move aside …"), and the name must not be created.
Status clear_files_for_creation(const CollectionsState& state, const std::string& name);

}  // namespace halvex::services
