// analytics_pending.json: the analytics counts a clean stop left pending, one pretty-printed
// JSON array of owners (rule, collection, life) with their query counts or document deltas,
// written atomically through the registry file kit. Start-up puts them back pending; a flush
// that takes them rewrites the file with what stays pending.
#pragma once

#include <filesystem>
#include <string>

#include "analytics/analytics_events_file.hpp"
#include "analytics/analytics_state.hpp"
#include "common/result.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::analytics {

inline constexpr persistence::RegistryFileInfo kAnalyticsPendingFile{
    "analytics_pending.json", "Failed to load analytics counts from disk: {}",
    "Loaded analytics counts from disk", "Failed to persist analytics counts: {}", true};

// The file's whole text.
std::string analytics_pending_file_text(const PendingCounts& pending);

// Rewrites the file with the counts pending in the state (those of defined rules); with none
// pending, a file that exists becomes an empty list and none is created.
Status save_analytics_pending(const std::filesystem::path& data_dir, const AnalyticsState& state);

// Puts the file's counts back pending, except those of a life their collection no longer has.
// A file that does not parse is moved aside and nothing is loaded; an environment error is
// returned.
Result<persistence::RegistryLoad> load_analytics_pending(const std::filesystem::path& data_dir,
                                                         AnalyticsState& state, LifeOf life_of);

}  // namespace halvex::analytics
