// presets.json: one pretty-printed JSON array of {"id": ..., "value": ...} in the registry's
// iteration order (`[]` when empty), written atomically (registry_file.hpp).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"
#include "persistence/registry_file.hpp"
#include "search/preset_registry.hpp"

namespace halvex::persistence {

std::string presets_file_text(std::span<const search::Preset> presets);

// Rewrites presets.json. A failure logs "Failed to persist presets: {}" and is returned with
// that text as its message.
Status save_presets(const std::filesystem::path& data_dir, std::span<const search::Preset> presets);

// Loads presets.json into `registry` (file order: a later preset of an id wins). A file that
// does not parse is moved aside and nothing is loaded; an environment error is returned.
Result<RegistryLoad> load_presets(const std::filesystem::path& data_dir,
                                  search::PresetRegistry& registry);

}  // namespace halvex::persistence
