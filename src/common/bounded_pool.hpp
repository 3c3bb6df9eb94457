// BoundedPool: threads for jobs that may block, made on demand up to a fixed bound. Jobs
// beyond the bound wait in arrival order; a queued job whose cancellation flag is set by the
// time a thread takes it is dropped unrun.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvex::common {

// Set once the work it belongs to is no longer wanted (for a request: its client has gone).
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

class BoundedPool {
 public:
  struct Options {
    std::string thread_name = "halvex-pool";  // at most 15 bytes are kept
    std::size_t max_threads = 1;              // 0 is taken as 1
    // A thread without work for this long ends; the next job that finds none idle makes one.
    std::chrono::milliseconds idle{10000};
  };

  explicit BoundedPool(Options options);
  // shutdown().
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues `job`. A thread is made when the idle ones are fewer than the queued jobs and fewer
  // than max_threads live; else the job waits for a busy one. When a thread takes the job and
  // `cancelled` is set, the job is destroyed without running (its captures released on that
  // thread). After shutdown() the job is destroyed at once. Throws std::system_error only when no
  // thread exists and none can be made (nothing would ever run the job). Any thread.
  void submit(std::function<void()> job, CancelFlag cancelled = nullptr);

  // Runs `job` and returns once it has run. On a thread of this pool it runs in place: a job
  // that queued another job of its own pool and waited for it could wait forever once every
  // thread of the pool waits so. Elsewhere it is queued and waited for; false when it was
  // dropped unrun (shutdown).
  bool run_and_wait(std::function<void()> job);

  // True on a thread of this pool.
  bool on_own_thread() const;

  // Each thread idle now runs `work` once before it waits again; returns once they all have,
  // or after `limit`. For per-thread upkeep (handing back the free top of its malloc arena).
  void run_on_idle_threads(const std::function<void()>& work, std::chrono::milliseconds limit);

  // Drops the queued jobs, lets running ones finish and joins every thread. Idempotent; never
  // from a thread of this pool.
  void shutdown();

  std::size_t max_threads() const { return max_threads_; }
  // Live threads, idle ones, queued jobs and jobs dropped as cancelled so far (for tests and
  // metrics).
  std::size_t thread_count() const;
  std::size_t idle_threads() const;
  std::size_t queued() const;
  std::uint64_t skipped() const;

 private:
  struct Entry {
    std::function<void()> job;
    CancelFlag cancelled;
  };

  void run();
  void reap_finished();  // under mu_

  const std::string name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_count_ = 0;
  // run_on_idle_threads: its work, and a count that each idle thread compares with its own.
  std::shared_ptr<const std::function<void()>> idle_work_;
  std::uint64_t idle_round_ = 0;
  std::size_t idle_left_ = 0;  // idle threads of this round that have not run it yet
  std::condition_variable idle_done_;
  std::uint64_t skipped_ = 0;
  bool stopping_ = false;
};

// The processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors();

}  // namespace halvex::common
