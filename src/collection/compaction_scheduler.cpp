// compaction_scheduler: ticks, memory-pressure and scheduled passes, shutdown.
#include "collection/compaction_scheduler.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "collection/compaction_passes.hpp"
#include "collection/memory.hpp"
#include "common/log.hpp"

namespace halvex::collection {
namespace {

// Decides when compaction runs and drives it from one loop on the calling thread. Each tick first
// checks memory pressure, then the schedule, and both may run a pass in the same tick. The
// decisions are plain functions of the settings, the elapsed time and the memory reading, so they
// hold no state; the loop keeps the two time stamps. Passes run inside the loop, so a long one
// delays later ticks and the reaction to a stop request.
constexpr std::string_view kTarget = "halvex::collection::compaction";
using Clock = std::chrono::steady_clock;

}  // namespace

std::int64_t memory_threshold_bytes(std::uint64_t percent, std::uint64_t limit_bytes) {
  // The product is formed in 128 bits because percent times limit can exceed 64. 80 percent of
  // 17179869184 gives 13743895347, rounded down.
  const unsigned __int128 t = static_cast<unsigned __int128>(percent) * limit_bytes / 100;
  return t > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(t);
}

std::uint64_t compaction_tick_secs(std::uint64_t interval_secs) {
  // An interval of 10 ticks every 10 s; 0, 45 and 1800 all tick every 30 s.
  return interval_secs >= 1 && interval_secs <= 29 ? interval_secs : 30;
}

bool pressure_pass_due(const CompactionSchedule& schedule,
                       std::chrono::steady_clock::duration since_last_pressure,
                       std::int64_t resident_bytes) {
  if (schedule.memory_threshold_percent == 0) return false;
  if (since_last_pressure <= std::chrono::seconds(60)) return false;
  return resident_bytes >
         memory_threshold_bytes(schedule.memory_threshold_percent, schedule.memory_limit_bytes);
}

bool scheduled_pass_due(const CompactionSchedule& schedule,
                        std::chrono::steady_clock::duration since_last_scheduled) {
  if (schedule.interval_secs == 0) return false;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_last_scheduled);
  // Only whole seconds count: 1799.9 s is not yet due for 1800. The sign is tested first, since a
  // negative count would turn into a huge unsigned number.
  return whole.count() >= 0 && static_cast<std::uint64_t>(whole.count()) >= schedule.interval_secs;
}

void compaction_scheduler(CollectionRegistry& registry, CompactionSchedule schedule,
                          std::function<std::int64_t()> resident_bytes, std::stop_token stop) {
  const std::uint64_t interval = schedule.interval_secs;
  const std::uint64_t pct = schedule.memory_threshold_percent;
  if (interval == 0 && pct == 0) {
    log::info(kTarget, "Compaction scheduler disabled (interval=0, memory_threshold=0)");
    return;
  }
  const std::uint64_t tick_secs = compaction_tick_secs(interval);
  const auto period = std::chrono::seconds(tick_secs);
  // Both clocks start now, so the immediate first tick runs no pass.
  auto last_scheduled = Clock::now();
  auto last_pressure = last_scheduled;
  log::info(kTarget, "Compaction scheduler started",
            {{"interval_secs", interval}, {"mem_threshold_pct", pct}, {"tick_secs", tick_secs}});

  std::mutex mutex;
  std::condition_variable_any wake;
  auto next_tick = Clock::now();  // the first tick fires at once
  while (true) {
    {
      std::unique_lock lock(mutex);
      // The predicate is never true, so only the deadline or a stop request ends the wait, and a
      // spurious wake does not count as a tick.
      wake.wait_until(lock, stop, next_tick, [] { return false; });
    }
    if (stop.stop_requested()) {
      log::info(kTarget, "Compaction scheduler shutting down");
      return;
    }
    // Missed ticks are skipped, not delivered in a burst.
    const auto now = Clock::now();
    do {
      // Steps in whole periods to keep the rhythm: with a period of 30 s and a pass lasting from 0
      // to 95 s, the next tick after the late one is at 120 s.
      next_tick += period;
    } while (next_tick <= now);

    // Without a gauge the reading is 0, which is never above a threshold, so no pressure pass
    // runs.
    const std::int64_t resident = pct > 0 && resident_bytes ? resident_bytes() : 0;
    if (pressure_pass_due(schedule, Clock::now() - last_pressure, resident)) {
      const std::uint64_t n = compact_all_overlays(registry);
      if (n > 0) {
        // The divisor is 100 times 1048576, which applies the percentage and converts to MiB in
        // one step.
        const auto threshold_mb = static_cast<std::uint64_t>(
            static_cast<unsigned __int128>(pct) * schedule.memory_limit_bytes / 104857600);
        log::info(kTarget, "Memory pressure compaction",
                  {{"resident_mb", resident / 1048576},
                   {"threshold_mb", threshold_mb},
                   {"collections_compacted", n}});
      }
      last_pressure = Clock::now();  // also when nothing was compacted
    }
    if (scheduled_pass_due(schedule, Clock::now() - last_scheduled)) {
      // Overlays go first, so that the segments they add are counted by the segment pass below.
      const std::uint64_t n = compact_all_overlays(registry);
      if (n > 0) log::info(kTarget, "Scheduled overlay compaction", {{"collections_compacted", n}});
      std::uint64_t m = 0;
      for (const auto& c : registry.snapshot()) {
        if (compact_segments(registry.data_dir(), c, registry.hooks())) ++m;
      }
      if (m > 0) {
        purge_allocator_caches();
        log::info(kTarget, "Scheduled segment compaction", {{"collections_compacted", m}});
      }
      last_scheduled = Clock::now();  // the interval runs from the end of the pass
    }
  }
}

}  // namespace halvex::collection
