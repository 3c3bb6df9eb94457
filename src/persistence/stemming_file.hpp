// stemming_dictionaries.json: one pretty-printed JSON array of {"id", "words": [{"word",
// "root"}]}, dictionaries by id and words by word in ascending byte order (`[]` when empty),
// written atomically (registry_file.hpp) from the registry's contents.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"
#include "persistence/registry_file.hpp"
#include "stemming/stemming_registry.hpp"

namespace halvex::persistence {

std::string stemming_file_text(std::span<const stemming::StemmingDictionary> dictionaries);

// Rewrites stemming_dictionaries.json. A failure logs "Failed to persist stemming
// dictionaries: {}" and is returned with that text as its message.
Status save_stemming_dictionaries(const std::filesystem::path& data_dir,
                                  std::span<const stemming::StemmingDictionary> dictionaries);

// Loads stemming_dictionaries.json into `registry`: each dictionary replaces the one of its id
// whole (file order: a later one of an id wins). A file that does not parse is moved aside
// and nothing is loaded; an environment error is returned.
Result<RegistryLoad> load_stemming_dictionaries(const std::filesystem::path& data_dir,
                                                stemming::StemmingRegistry& registry);

}  // namespace halvex::persistence
