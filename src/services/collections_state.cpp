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

CollectionsState::NameLocks& CollectionsState::locks_of(std::string_view collection) {
  std::lock_guard guard(locks_mutex_);
  auto& slot = locks_[std::string(collection)];
  if (!slot) slot = std::make_unique<NameLocks>();
  return *slot;
}

std::mutex& CollectionsState::write_lock(std::string_view collection) {
  return locks_of(collection).write;
}

std::mutex& CollectionsState::save_lock(std::string_view collection) {
  return locks_of(collection).save;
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

void CollectionsState::run_write(const std::string& queue, std::function<void()> job,
                                 common::CancelFlag gone) {
  // Counted from here, its wait for its turn included: shutdown waits for accepted writes. The
  // check is inside the job, so that a dropped one still starts the next of its queue.
  job = [count = std::make_shared<JobCount>(jobs), job = std::move(job), gone = std::move(gone)] {
    if (!gone || !gone->load(std::memory_order_acquire)) job();
  };
  {
    std::lock_guard guard(queues_mutex_);
    auto [it, fresh] = queues_.try_emplace(queue);
    if (!fresh) {  // one of the queue's jobs runs: this one follows it
      it->second.waiting.push_back(std::move(job));
      return;
    }
  }
  try {
    start_write(queue, std::move(job));
  } catch (...) {  // no thread to run it: the queue must not wait for a job that never runs
    std::lock_guard guard(queues_mutex_);
    queues_.erase(queue);
    throw;
  }
}

void CollectionsState::start_write(const std::string& queue, std::function<void()> job) {
  auto wrapped = [this, queue, job = std::move(job)] {
    // The next job of the queue starts once this one has ended, even when it threw.
    struct Next {
      CollectionsState& state;
      const std::string& queue;
      ~Next() {
        std::function<void()> next;
        {
          std::lock_guard guard(state.queues_mutex_);
          auto it = state.queues_.find(queue);
          if (it == state.queues_.end()) return;
          WriteQueue& q = it->second;
          if (q.next == q.waiting.size()) {
            state.queues_.erase(it);
            return;
          }
          next = std::move(q.waiting[q.next++]);
          if (q.next == q.waiting.size()) {
            q.waiting.clear();
            q.next = 0;
          }
        }
        state.start_write(queue, std::move(next));
      }
    } next{*this, queue};
    job();
  };
  if (spawn_write) {
    spawn_write(std::move(wrapped));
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
