// analytics_events.json: the event log as a clean stop left it, one pretty-printed JSON array
// of log entries, oldest first, written atomically through the registry file kit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "analytics/analytics_state.hpp"
#include "common/result.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::analytics {

// The entries name users: the file is private to the server's user.
inline constexpr persistence::RegistryFileInfo kAnalyticsEventsFile{
    "analytics_events.json", "Failed to load analytics events from disk: {}",
    "Loaded analytics events from disk", "Failed to persist analytics events: {}", true};

// The file's whole text.
std::string analytics_events_file_text(std::span<const AnalyticsLogEntry> entries);

// Rewrites the file with the state's event log (created 0600); writes nothing while the log is
// empty and there is no file.
Status save_analytics_events(const std::filesystem::path& data_dir, const AnalyticsState& state);

// The collection a name has now (live or suspended): its life and its creation time (Unix
// seconds).
struct NameLife {
  std::uint64_t life = 0;
  std::uint64_t created_at = 0;
};
// The collection of a name now, or nullopt for none.
using LifeOf = common::FunctionRef<std::optional<NameLife>(std::string_view collection)>;

// Appends the file's entries to the state's log, in file order, under the log's bounds. An
// entry whose collection now has another life is left out. A file written before entries kept
// their life loads too: its entries take the life their collection has now, except those logged
// before that collection was created (an earlier collection of the name's) and those of a name
// with no collection, which are left out (WARN). A file that does not parse is moved aside and
// nothing is loaded; an environment error is returned.
Result<persistence::RegistryLoad> load_analytics_events(const std::filesystem::path& data_dir,
                                                        AnalyticsState& state, LifeOf life_of);

}  // namespace halvex::analytics
