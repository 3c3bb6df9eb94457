// analytics_pending.json: the analytics counts a clean stop left pending, one pretty-printed
// JSON array of owners (rule and its life, collection and its life) with their query counts or
// document deltas, written atomically through the registry file kit. Start-up puts them back
// pending. A flush that writes counts the file holds marks them in the file (FlushMark) before
// the write and takes them out after it, so a start after a kill in between reads from the
// documents whether the write landed: each kept count is written or pending again, once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics_events_file.hpp"
#include "analytics/analytics_state.hpp"
#include "common/result.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::analytics {

inline constexpr persistence::RegistryFileInfo kAnalyticsPendingFile{
    "analytics_pending.json", "Failed to load analytics counts from disk: {}",
    "Loaded analytics counts from disk", "Failed to persist analytics counts: {}", true};

// One record per batch of `pending`.
KeptRecords kept_records(const PendingCounts& pending);

// The file's whole text.
std::string analytics_pending_file_text(const KeptRecords& records);

// Rewrites the file, under its lock, with the counts pending in the state (those of defined
// rules); with none pending, a file that exists becomes an empty list and none is created.
Status save_analytics_pending(const std::filesystem::path& data_dir, AnalyticsState& state);

// With the file's lock held (`held`, from AnalyticsState::lock_pending_file): rewrites the file
// with `records`, which then are what AnalyticsState::kept holds. On failure both stay as they
// were.
Status write_kept_counts(const std::filesystem::path& data_dir, AnalyticsState& state,
                         const std::unique_lock<std::mutex>& held, KeptRecords records);

// What the document `key` of a flush mark's collection holds now in the mark's field, read as
// flush_mark reads it: 0 when the document (or that life of the collection) is not there.
using FlushedValue = common::FunctionRef<std::int64_t(const FlushMark& mark, std::string_view key)>;

// Puts the file's counts back pending, except those of a life their collection or their rule's
// name no longer has (WARN naming them) and those of a rule no longer defined. Of a record a
// flush had marked, the counts whose documents hold the written value are not loaded again,
// those whose documents hold the earlier value are, and any other is dropped (WARN). What is
// loaded becomes the state's kept records. A file that does not parse is moved aside and
// nothing is loaded; an environment error is returned.
Result<persistence::RegistryLoad> load_analytics_pending(const std::filesystem::path& data_dir,
                                                         AnalyticsState& state, LifeOf life_of,
                                                         FlushedValue value_of);

}  // namespace halvex::analytics
