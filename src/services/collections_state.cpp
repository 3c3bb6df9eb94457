// The background job count and the shared state's locks and job runners.
#include "services/collections_state.hpp"

#include <functional>
#include <memory>
#include <thread>

#include "common/log.hpp"

namespace halvex::services {

namespace {
constexpr std::string_view kTarget = "halvex::services";
}  // namespace

void BackgroundJobs::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void BackgroundJobs::finished() {
  std::lock_guard lock(mutex_);
  if (running_ > 0 && --running_ == 0) idle_.notify_all();
}

std::size_t BackgroundJobs::running() const {
  std::lock_guard lock(mutex_);
  return running_;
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
                                 common::CancelFlag gone, std::string owner,
                                 std::function<void()> refused) {
  // Counted from here, its wait for its turn included: shutdown waits for accepted writes. The
  // checks are inside the job, so that a dropped one still starts the next of its queue; a job
  // that reaches its turn after shutdown began (queued on the pool) is refused, not run. A job
  // submitted after shutdown began to a queue with nothing running belongs to a request the
  // listener accepted before it closed (its body was still arriving): it runs and is drained.
  auto admitted_late = std::make_shared<bool>(false);
  WriteJob write{[this, count = std::make_shared<JobCount>(jobs), job = std::move(job),
                  gone = std::move(gone), refused, admitted_late] {
                   if (!*admitted_late && refusing_writes_.load(std::memory_order_acquire)) {
                     if (refused) refused();
                     return;
                   }
                   if (gone && gone->load(std::memory_order_acquire)) return;
                   writes_running_.fetch_add(1, std::memory_order_relaxed);
                   struct Ended {
                     std::atomic<std::size_t>& running;
                     ~Ended() { running.fetch_sub(1, std::memory_order_relaxed); }
                   } ended{writes_running_};
                   job();
                 },
                 refused, std::move(owner)};
  {
    std::lock_guard guard(queues_mutex_);
    const bool refusing = refusing_writes_.load(std::memory_order_relaxed);
    auto [it, fresh] = queues_.try_emplace(queue);
    if (!fresh) {
      if (!refusing) {  // one of the queue's jobs runs or waits for its owner: this one follows
        it->second.waiting.push_back(std::move(write));
        return;
      }
      write.run = nullptr;  // would wait behind a running write: refused; releases its count
    } else if (refusing) {
      *admitted_late = true;  // runs at once, outside its owner's line
    } else if (!admit_locked(queue, write)) {
      return;
    }
  }
  if (!write.run) {
    if (write.refused) write.refused();
    return;
  }
  try {
    start_write(queue, write);
  } catch (...) {  // no thread to run it: the queue must not wait for a job that never runs
    std::lock_guard guard(queues_mutex_);
    queues_.erase(queue);
    // Its owner's share goes back; a job waiting in the owner's line stays there for the next
    // write of that owner that ends.
    if (auto it = owners_.find(write.owner); write.counted && it != owners_.end()) {
      if (--it->second.running == 0 && it->second.waiting.empty()) owners_.erase(it);
    }
    throw;
  }
}

std::size_t CollectionsState::refuse_queued_writes() {
  std::vector<WriteJob> taken;
  {
    std::lock_guard guard(queues_mutex_);
    refusing_writes_.store(true, std::memory_order_release);
    for (auto& [name, q] : queues_) {
      for (std::size_t i = q.next; i < q.waiting.size(); ++i) {
        taken.push_back(std::move(q.waiting[i]));
      }
      q.waiting.clear();
      q.next = 0;
    }
    for (auto& [owner, line] : owners_) {
      for (auto& [queue, job] : line.waiting) taken.push_back(std::move(job));
      line.waiting.clear();
    }
  }
  for (WriteJob& w : taken) {
    if (w.refused) w.refused();
    w.run = nullptr;
  }
  return taken.size();
}

std::size_t CollectionsState::writes_running() const {
  return writes_running_.load(std::memory_order_relaxed);
}

bool CollectionsState::admit_locked(const std::string& queue, WriteJob& job) {
  if (queue.empty() || job.owner.empty() || write_threads_per_owner == 0) return true;
  OwnerLine& line = owners_[job.owner];
  if (line.running >= write_threads_per_owner) {
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, "Write waits for its key's other writes",
                 {{"collection", queue}, {"running", std::uint64_t{line.running}}});
    }
    line.waiting.emplace_back(queue, std::move(job));
    return false;
  }
  ++line.running;
  job.counted = true;
  return true;
}

std::optional<std::pair<std::string, CollectionsState::WriteJob>>
CollectionsState::release_owner_locked(const WriteJob& job) {
  if (!job.counted) return std::nullopt;
  auto it = owners_.find(job.owner);
  if (it == owners_.end()) return std::nullopt;
  OwnerLine& line = it->second;
  if (line.waiting.empty()) {
    if (--line.running == 0) owners_.erase(it);
    return std::nullopt;
  }
  // The thread passes to the owner's oldest waiting job: `running` stays.
  auto next = std::move(line.waiting.front());
  line.waiting.pop_front();
  next.second.counted = true;
  return next;
}

void CollectionsState::start_write(const std::string& queue, WriteJob job) {
  const bool server_wide = queue.empty();
  auto run = std::move(job.run);
  auto wrapped = [this, queue, job = std::move(job), run = std::move(run)] {
    // The next job of the queue, and of the owner's line, start once this one has ended, even
    // when it threw.
    struct Next {
      CollectionsState& state;
      const std::string& queue;
      const WriteJob& job;
      ~Next() {
        std::vector<std::pair<std::string, WriteJob>> starts;
        {
          std::lock_guard guard(state.queues_mutex_);
          if (auto owned = state.release_owner_locked(job)) starts.push_back(std::move(*owned));
          auto it = state.queues_.find(queue);
          if (it != state.queues_.end()) {
            WriteQueue& q = it->second;
            if (q.next == q.waiting.size()) {
              state.queues_.erase(it);
            } else {
              WriteJob next = std::move(q.waiting[q.next++]);
              if (q.next == q.waiting.size()) {
                q.waiting.clear();
                q.next = 0;
              }
              if (state.admit_locked(queue, next)) starts.emplace_back(queue, std::move(next));
            }
          }
        }
        for (auto& [name, next] : starts) state.start_write(name, std::move(next));
      }
    } next{*this, queue, job};
    run();
  };
  const auto& spawn = server_wide && spawn_server_write ? spawn_server_write : spawn_write;
  if (spawn) {
    spawn(std::move(wrapped));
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
