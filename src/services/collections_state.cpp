// The background job count and the shared state's locks and job runners.
#include "services/collections_state.hpp"

#include <functional>
#include <memory>
#include <thread>

namespace halvex::services {

void BackgroundJobs::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void BackgroundJobs::finished() {
  std::lock_guard lock(mutex_);
  if (running_ > 0 && --running_ == 0) idle_.notify_all();
}

bool BackgroundJobs::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

std::mutex& CollectionsState::write_lock(std::string_view collection) {
  return write_locks_[std::hash<std::string_view>{}(collection) % kStripes];
}

std::mutex& CollectionsState::save_lock(std::string_view collection) {
  return save_locks_[std::hash<std::string_view>{}(collection) % kStripes];
}

namespace {

// Counts a job in `jobs` from its submission until it has run or been dropped unrun.
struct JobCount {
  explicit JobCount(BackgroundJobs& j) : jobs(j) { jobs.started(); }
  ~JobCount() { jobs.finished(); }
  JobCount(const JobCount&) = delete;
  JobCount& operator=(const JobCount&) = delete;
  BackgroundJobs& jobs;
};

}  // namespace

void CollectionsState::run_blocking(std::function<void()> job) {
  auto wrapped = [count = std::make_shared<JobCount>(jobs), job = std::move(job)] { job(); };
  if (spawn_blocking) {
    spawn_blocking(std::move(wrapped));
  } else {
    std::thread(std::move(wrapped)).detach();
  }
}

void CollectionsState::run_for_request(std::function<void()> job, common::CancelFlag gone) {
  if (spawn_for_request) {
    auto wrapped = [count = std::make_shared<JobCount>(jobs), job = std::move(job)] { job(); };
    spawn_for_request(std::move(wrapped), std::move(gone));
    return;
  }
  run_blocking([job = std::move(job), gone = std::move(gone)] {
    if (!gone || !gone->load(std::memory_order_acquire)) job();
  });
}

}  // namespace halvex::services
