// curation_sets.json: one pretty-printed JSON array of curation sets by name in byte order
// (`[]` when empty), written atomically (registry_file.hpp).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"
#include "persistence/registry_file.hpp"
#include "search/curation_registry.hpp"

namespace halvex::persistence {

std::string curation_sets_file_text(std::span<const search::CurationSet* const> sets);

// Rewrites curation_sets.json. A failure logs "Failed to persist curation sets: {}" and is
// returned with that text as its message.
Status save_curation_sets(const std::filesystem::path& data_dir,
                          std::span<const search::CurationSet* const> sets);

// Loads curation_sets.json into `registry` (file order: a later set of a name wins). A file
// that does not parse is moved aside and nothing is loaded; an environment error is returned.
Result<RegistryLoad> load_curation_sets(const std::filesystem::path& data_dir,
                                        search::CurationRegistry& registry);

}  // namespace halvex::persistence
