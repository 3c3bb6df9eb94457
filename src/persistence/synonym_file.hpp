// synonyms.json: one pretty-printed JSON array of synonym sets in their single-object form
// ({"name", "items": [{"id", "synonyms", "root", "locale", "symbols_to_index"}]}, absent
// members left out), in the registry's iteration order (`[]` when empty), written atomically
// (registry_file.hpp).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"
#include "persistence/registry_file.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::persistence {

std::string synonyms_file_text(std::span<const synonyms::SynonymSet> sets);

// Rewrites synonyms.json. A failure logs "Failed to persist synonyms: {}" and is returned
// with that text as its message.
Status save_synonym_sets(const std::filesystem::path& data_dir,
                         std::span<const synonyms::SynonymSet> sets);

// Loads synonyms.json into `registry` (file order: a later set of a name wins), then rebuilds
// the lookup when the file held a set. A file that does not parse is moved aside and nothing
// is loaded; an environment error is returned.
Result<RegistryLoad> load_synonym_sets(const std::filesystem::path& data_dir,
                                       synonyms::SynonymRegistry& registry);

}  // namespace halvex::persistence
