// What a dropped collection left on disk under its name: removed at start-up for every name
// collections.json does not list (a kill cut the drop's removal short), and again before a
// collection of the name is created, so that no file of one collection is read as another's.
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

// Start-up, before any collection loads: removes the files of every name `listed` does not
// hold, with the INFO line "Removed the files of a dropped collection" per name. A removal
// that fails is an ERROR and leaves that name's files (a creation of the name tries again).
void remove_unlisted_collection_files(const std::filesystem::path& data_dir,
                                      const std::vector<std::string>& listed);

// Before a collection named `name` (a valid name no live or suspended collection holds) is
// created: removes what an earlier collection of the name left, with the same INFO line. A
// failure is the error Internal "Failed to remove the files an earlier collection `{name}`
// left: {cause}", and the name must not be created.
Status clear_files_for_creation(const CollectionsState& state, const std::string& name);

}  // namespace halvex::services
