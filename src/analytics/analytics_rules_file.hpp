// analytics_rules.json: one pretty-printed JSON array of every rule in the rule layout, in
// ascending byte order of name (`[]` when empty), written atomically through the registry
// file kit.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "analytics/analytics_rule.hpp"
#include "analytics/analytics_state.hpp"
#include "common/result.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::analytics {

// The file's whole text for rules already sorted by name.
std::string analytics_rules_file_text(std::span<const AnalyticsRule> rules);

// Rewrites the file (created 0600). A failure logs "Failed to persist analytics rules: {}"
// and is returned with that text as its message.
Status save_analytics_rules(const std::filesystem::path& data_dir,
                            std::span<const AnalyticsRule> rules);

// Loads the file into `state` (file order: a later rule of a name wins). A file that does
// not parse is moved aside and no rule is loaded; an environment error is returned.
Result<persistence::RegistryLoad> load_analytics_rules(const std::filesystem::path& data_dir,
                                                       AnalyticsState& state);

}  // namespace halvex::analytics
