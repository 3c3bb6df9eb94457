// The compaction scheduler's thread: started once after the banner, stopped at shutdown before
// the flush queues are drained.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "collection/collection_registry.hpp"
#include "collection/compaction_scheduler.hpp"
#include "config/app_config.hpp"
#include "observability/metrics.hpp"

namespace halvex::app {

// The scheduler's settings from the resolved configuration.
collection::CompactionSchedule compaction_schedule(const config::AppConfig& config);

// Reads the last sample of halvex_memory_resident_bytes; the scheduler never measures memory
// itself.
std::function<std::int64_t()> resident_gauge_reader(
    std::shared_ptr<const observability::Metrics> metrics);

class CompactionTask {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs compaction_scheduler on a thread of its own until `shutdown` is raised or stop() is
  // called. A `shutdown` already raised ends it at its first wait. Error: a thread the
  // system refuses to create (the caller's panic).
  static std::unique_ptr<CompactionTask> start(
      std::shared_ptr<collection::CollectionRegistry> registry,
      collection::CompactionSchedule schedule, std::function<std::int64_t()> resident_bytes,
      std::stop_token shutdown);

  // Asks the scheduler to stop (noticed between passes) and waits for it until `deadline`.
  // True when it ended; a pass still running at the deadline is left to finish on its own
  // (the thread is detached and keeps the registry alive).
  bool stop(Clock::time_point deadline);

  // Stops and joins without a deadline, unless stop() already gave up.
  ~CompactionTask();
  CompactionTask(const CompactionTask&) = delete;
  CompactionTask& operator=(const CompactionTask&) = delete;

  struct Done;

 private:
  CompactionTask() = default;

  std::shared_ptr<Done> done_;
  std::jthread thread_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_shutdown_;
};

}  // namespace halvex::app
