// The background job count and the shared state's locks and job runners.
#include "services/collections_state.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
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
                                 std::function<void()> refused, bool here) {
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
    WriteQueue& q = queues_[queue];
    if (refusing_writes_.load(std::memory_order_relaxed)) {
      // Nothing waits once refusing: a job behind a running one is refused (its count goes
      // with it), one into an idle queue runs at once, outside its owner's line.
      if (q.running) {
        write.run = nullptr;
      } else {
        *admitted_late = true;
        q.running = true;
      }
    } else {
      if (owner_bounded(queue, write.owner)) owners_[write.owner].waiting.push_back(queue);
      q.waiting.push_back(std::move(write));
      if (q.running) {
        if (log::enabled(log::Level::Debug, kTarget)) {
          log::debug(kTarget, "Write waits for its turn",
                     {{"collection", queue}, {"owner", q.waiting.back().owner}});
        }
        return;
      }
      auto next = take_startable_locked(queue, q);
      if (!next) {
        if (log::enabled(log::Level::Debug, kTarget)) {
          const auto& line = owners_[q.waiting.back().owner];
          log::debug(kTarget, "Write waits for its key's other writes",
                     {{"collection", queue}, {"running", std::uint64_t{line.running}}});
        }
        return;
      }
      write = std::move(*next);
    }
  }
  if (!write.run) {
    if (write.refused) write.refused();
    return;
  }
  if (here) {
    start_write(queue, std::move(write), true);
    return;
  }
  try {
    start_write(queue, write);
  } catch (...) {  // no thread to run it: the queue must not wait for a job that never runs
    std::lock_guard guard(queues_mutex_);
    unstart_locked(queue, write);
    throw;
  }
}

bool CollectionsState::write_in_turn(const std::string& queue, std::function<void()> write,
                                     std::string owner, bool here) {
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  run_write(
      queue,
      [this, queue, write = std::move(write), done] {
        try {
          {
            std::lock_guard lock(write_lock(queue));
            write();
          }
          done->set_value(true);
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      },
      nullptr, std::move(owner), [done] { done->set_value(false); }, here);
  return finished.get();
}

std::size_t CollectionsState::refuse_queued_writes() {
  std::vector<WriteJob> taken;
  {
    std::lock_guard guard(queues_mutex_);
    refusing_writes_.store(true, std::memory_order_release);
    for (auto it = queues_.begin(); it != queues_.end();) {
      for (WriteJob& job : it->second.waiting) taken.push_back(std::move(job));
      it->second.waiting.clear();
      // A thread set aside for a job now refused goes back.
      if (auto o = owners_.find(it->second.reserved_for);
          o != owners_.end() && o->second.running > 0) {
        --o->second.running;
      }
      it->second.reserved_for.clear();
      it = it->second.running ? std::next(it) : queues_.erase(it);
    }
    for (auto it = owners_.begin(); it != owners_.end();) {
      it->second.waiting.clear();
      it = it->second.running != 0 ? std::next(it) : owners_.erase(it);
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

bool CollectionsState::owner_bounded(const std::string& queue, const std::string& owner) const {
  return !queue.empty() && !owner.empty() && write_threads_per_owner != 0;
}

bool CollectionsState::owner_has_room_locked(const std::string& queue,
                                             const std::string& owner) const {
  if (!owner_bounded(queue, owner)) return true;
  auto it = owners_.find(owner);
  return it == owners_.end() || it->second.running < write_threads_per_owner;
}

std::optional<CollectionsState::WriteJob> CollectionsState::take_startable_locked(
    const std::string& queue, WriteQueue& q) {
  if (!q.reserved_for.empty()) {
    // A thread of this owner was set aside for its oldest job here: that job starts now.
    const std::string owner = std::exchange(q.reserved_for, std::string());
    auto it = std::find_if(q.waiting.begin(), q.waiting.end(),
                           [&](const WriteJob& waiting) { return waiting.owner == owner; });
    if (it != q.waiting.end()) {
      WriteJob job = std::move(*it);
      q.waiting.erase(it);
      q.running = true;
      job.counted = true;
      OwnerLine& line = owners_[owner];
      if (auto listed = std::find(line.waiting.begin(), line.waiting.end(), queue);
          listed != line.waiting.end()) {
        line.waiting.erase(listed);
      }
      return job;
    }
    if (auto o = owners_.find(owner); o != owners_.end() && o->second.running > 0) {
      --o->second.running;
    }
  }
  for (auto it = q.waiting.begin(); it != q.waiting.end(); ++it) {
    if (!owner_has_room_locked(queue, it->owner)) continue;
    WriteJob job = std::move(*it);
    q.waiting.erase(it);
    q.running = true;
    if (owner_bounded(queue, job.owner)) {
      OwnerLine& line = owners_[job.owner];
      ++line.running;
      job.counted = true;
      // The owner's jobs in one queue start in arrival order: this was its first one listed.
      if (auto listed = std::find(line.waiting.begin(), line.waiting.end(), queue);
          listed != line.waiting.end()) {
        line.waiting.erase(listed);
      }
    }
    return job;
  }
  return std::nullopt;
}

void CollectionsState::starts_after_locked(const std::string& queue, const WriteJob& job,
                                           std::vector<std::pair<std::string, WriteJob>>& starts) {
  queues_[queue].running = false;
  if (job.counted) {
    if (auto owner = owners_.find(job.owner); owner != owners_.end()) --owner->second.running;
    // The thread goes to the owner's oldest waiting job: at once when its queue runs nothing,
    // otherwise it is set aside for that job, which starts when the queue's running job ends
    // (so other owners that keep the queue busy cannot pass it for ever). The name is copied:
    // taking the job erases it from the owner's line.
    while (owner_has_room_locked(queue, job.owner)) {
      auto owner = owners_.find(job.owner);
      if (owner == owners_.end()) break;
      std::optional<std::pair<std::string, WriteJob>> started;
      bool set_aside = false;
      for (const std::string& listed : owner->second.waiting) {
        auto q = queues_.find(listed);
        if (q == queues_.end()) continue;
        if (q->second.running) {
          if (!q->second.reserved_for.empty()) continue;
          q->second.reserved_for = job.owner;
          ++owner->second.running;
          set_aside = true;
          break;
        }
        std::string name = listed;
        if (auto next = take_startable_locked(name, q->second)) {
          started.emplace(std::move(name), std::move(*next));
          break;
        }
      }
      if (started) {
        starts.push_back(std::move(*started));
      } else if (!set_aside) {
        break;
      }
    }
  }
  WriteQueue& q = queues_[queue];
  if (!q.running) {
    if (auto next = take_startable_locked(queue, q)) starts.emplace_back(queue, std::move(*next));
  }
  forget_idle_locked(queue, job.owner);
}

void CollectionsState::forget_idle_locked(const std::string& queue, const std::string& owner) {
  if (auto q = queues_.find(queue);
      q != queues_.end() && !q->second.running && q->second.waiting.empty()) {
    queues_.erase(q);
  }
  if (auto o = owners_.find(owner);
      o != owners_.end() && o->second.running == 0 && o->second.waiting.empty()) {
    owners_.erase(o);
  }
}

void CollectionsState::unstart_locked(const std::string& queue, const WriteJob& job) {
  queues_[queue].running = false;
  if (auto o = owners_.find(job.owner); job.counted && o != owners_.end()) --o->second.running;
  // Jobs still waiting stay for the next write of their queue or owner that ends.
  forget_idle_locked(queue, job.owner);
}

void CollectionsState::start_write(const std::string& queue, WriteJob job, bool here) {
  const bool server_wide = queue.empty();
  auto run = std::move(job.run);
  auto wrapped = [this, queue, job = std::move(job), run = std::move(run)] {
    // The next jobs of the queue, and of the owner's line, start once this one has ended, even
    // when it threw.
    struct Next {
      CollectionsState& state;
      const std::string& queue;
      const WriteJob& job;
      ~Next() {
        std::vector<std::pair<std::string, WriteJob>> starts;
        {
          std::lock_guard guard(state.queues_mutex_);
          state.starts_after_locked(queue, job, starts);
        }
        for (auto& [name, next] : starts) state.start_write(name, std::move(next));
      }
    } next{*this, queue, job};
    run();
  };
  if (here) {
    wrapped();
    return;
  }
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

void CollectionsState::run_for_request(std::function<void()> job, common::CancelFlag gone,
                                       const std::string& owner) {
  if (owner.empty() || request_threads_per_owner == 0) {
    run_for_request(std::move(job), std::move(gone));
    return;
  }
  {
    std::lock_guard lock(request_lines_mutex_);
    RequestLine& line = request_lines_[owner];
    if (line.on_pool >= request_threads_per_owner) {
      line.waiting.emplace_back(std::move(job), std::move(gone));
      if (log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget, "Request waits for its key's other requests",
                   {{"running", std::uint64_t{line.on_pool}},
                    {"waiting", std::uint64_t{line.waiting.size()}}});
      }
      return;
    }
    ++line.on_pool;
  }
  start_in_line(owner, std::move(job), std::move(gone));
}

namespace {
// Slots freed on this thread while one is being handed on: handed on by the outer call, so
// that a line of jobs dropped at once (a pool shut down) does not recurse.
thread_local bool t_handing_on = false;
thread_local std::vector<std::pair<CollectionsState*, std::string>> t_freed;
}  // namespace

void CollectionsState::start_in_line(const std::string& owner, std::function<void()> job,
                                     common::CancelFlag gone) {
  auto slot = std::shared_ptr<void>(nullptr, [this, owner](void*) { slot_freed(owner); });
  run_for_request([slot = std::move(slot), job = std::move(job)] { job(); }, std::move(gone));
}

void CollectionsState::slot_freed(const std::string& owner) {
  if (t_handing_on) {
    t_freed.emplace_back(this, owner);
    return;
  }
  t_handing_on = true;
  t_freed.emplace_back(this, owner);
  while (!t_freed.empty()) {
    auto [state, name] = std::move(t_freed.back());
    t_freed.pop_back();
    std::optional<std::pair<std::function<void()>, common::CancelFlag>> next;
    {
      std::lock_guard lock(state->request_lines_mutex_);
      auto it = state->request_lines_.find(name);
      if (it == state->request_lines_.end()) continue;
      RequestLine& line = it->second;
      if (!line.waiting.empty()) {
        next = std::move(line.waiting.front());
        line.waiting.pop_front();
      } else if (--line.on_pool == 0) {
        state->request_lines_.erase(it);
      }
    }
    if (next) state->start_in_line(name, std::move(next->first), std::move(next->second));
  }
  t_handing_on = false;
}

}  // namespace halvex::services
