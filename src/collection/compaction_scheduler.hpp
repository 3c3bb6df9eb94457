// compaction_scheduler: the background task that compacts collections on its own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "collection/collection_registry.hpp"

namespace halvex::collection {

struct CompactionSchedule {
  std::uint64_t interval_secs = 1800;           // 0: no scheduled passes
  std::uint64_t memory_threshold_percent = 80;  // 0: no pressure passes
  std::uint64_t memory_limit_bytes = 0;
};

// Runs on the calling thread until `stop` is requested (or returns at once when both the
// interval and the threshold are 0, after "Compaction scheduler disabled (interval=0,
// memory_threshold=0)"). Ticks every interval seconds when that is 1..29, else every 30 s.
// A tick more than 60 s after the previous pressure pass runs an overlay pass when
// `resident_bytes()` (the last sample of the resident-memory gauge) is above the threshold;
// a tick at least `interval_secs` whole seconds after the previous scheduled pass ended runs
// the overlay pass, then the segment pass over every collection. A stop request is noticed
// between passes.
void compaction_scheduler(CollectionRegistry& registry, CompactionSchedule schedule,
                          std::function<std::int64_t()> resident_bytes, std::stop_token stop);

// pct × limit ÷ 100 without overflow, clamped to the signed 64-bit range.
std::int64_t memory_threshold_bytes(std::uint64_t percent, std::uint64_t limit_bytes);

// The timer period: the interval when it is 1..29 seconds, else 30.
std::uint64_t compaction_tick_secs(std::uint64_t interval_secs);
// A pressure pass is due when pressure passes are on, more than 60 s (60.000 s is not enough)
// have passed since the previous one, and `resident_bytes` is above the threshold.
bool pressure_pass_due(const CompactionSchedule& schedule,
                       std::chrono::steady_clock::duration since_last_pressure,
                       std::int64_t resident_bytes);
// A scheduled pass is due when scheduled passes are on and at least `interval_secs` whole
// seconds have passed since the previous one ended.
bool scheduled_pass_due(const CompactionSchedule& schedule,
                        std::chrono::steady_clock::duration since_last_scheduled);

}  // namespace halvex::collection
