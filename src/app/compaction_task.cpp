// The compaction scheduler's thread and its bounded stop.
#include "app/compaction_task.hpp"

#include <condition_variable>
#include <mutex>

namespace halvex::app {

// Set by the thread as its last act; outlives a detached thread through shared ownership.
struct CompactionTask::Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

collection::CompactionSchedule compaction_schedule(const config::AppConfig& config) {
  collection::CompactionSchedule s;
  s.interval_secs = config.compaction_interval_secs;
  s.memory_threshold_percent = config.compaction_memory_threshold_percent;
  s.memory_limit_bytes = config.max_memory_bytes;
  return s;
}

std::function<std::int64_t()> resident_gauge_reader(
    std::shared_ptr<const observability::Metrics> metrics) {
  return [metrics = std::move(metrics)] { return metrics->memory_resident_bytes.get(); };
}

std::unique_ptr<CompactionTask> CompactionTask::start(
    std::shared_ptr<collection::CollectionRegistry> registry,
    collection::CompactionSchedule schedule, std::function<std::int64_t()> resident_bytes,
    std::stop_token shutdown) {
  std::unique_ptr<CompactionTask> task(new CompactionTask());
  task->done_ = std::make_shared<Done>();
  task->thread_ =
      std::jthread([registry = std::move(registry), schedule, resident = std::move(resident_bytes),
                    done = task->done_](std::stop_token stop) {
        collection::compaction_scheduler(*registry, schedule, resident, stop);
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
      });
  // The scheduler watches the thread's own stop token; the shutdown flag raises it. A flag
  // raised already runs the callback here, at once.
  task->on_shutdown_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(shutdown),
      [source = task->thread_.get_stop_source()]() mutable { source.request_stop(); });
  return task;
}

bool CompactionTask::stop(Clock::time_point deadline) {
  if (!thread_.joinable()) {  // joined, or left behind by an earlier stop
    std::lock_guard lock(done_->mutex);
    return done_->done;
  }
  thread_.request_stop();
  bool ended = false;
  {
    std::unique_lock lock(done_->mutex);
    ended = done_->cv.wait_until(lock, deadline, [&] { return done_->done; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

CompactionTask::~CompactionTask() {
  on_shutdown_.reset();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace halvex::app
