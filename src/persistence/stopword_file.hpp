// stopwords.json: one pretty-printed JSON array of {"id", "stopwords", "locale"} in the
// registry's iteration order (`[]` when empty), written atomically (registry_file.hpp). The
// lower-cased words are not stored: they are rebuilt on load.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"
#include "persistence/registry_file.hpp"
#include "search/stopword_registry.hpp"

namespace halvex::persistence {

std::string stopwords_file_text(std::span<const search::StopwordSet> sets);

// Rewrites stopwords.json. A failure logs "Failed to persist stopwords: {}" and is returned
// with that text as its message.
Status save_stopwords(const std::filesystem::path& data_dir,
                      std::span<const search::StopwordSet> sets);

// Loads stopwords.json into `registry` (file order: a later set of an id wins). A file that
// does not parse is moved aside and nothing is loaded; an environment error is returned.
Result<RegistryLoad> load_stopwords(const std::filesystem::path& data_dir,
                                    search::StopwordRegistry& registry);

}  // namespace halvex::persistence
