// The process's task runtime: worker threads (one per core) for short tasks and signals, a
// blocking pool for the server's own jobs that block (saves, builds, compactions, snapshots)
// and a request pool for jobs that serve one request and may wait on its client (a streamed
// body's producer, a multi-search), and a write pool for write requests taken off the I/O
// workers (server-wide changes have one thread of their own). The pools make threads on demand up
// to a bound derived from the core count: beyond it jobs queue, so load never turns into threads.
// They are apart so that no job waits for a job queued behind it on its own pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/bounded_pool.hpp"
#include "common/result.hpp"

namespace halvex::app {

// The default bound of each pool for `cpus` usable processors: four threads per processor,
// at least 8 and at most 512.
std::size_t default_pool_threads(std::size_t cpus);

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;        // 0: one per available CPU
    std::size_t max_blocking_threads = 0;  // 0: default_pool_threads
    std::size_t max_request_threads = 0;   // 0: default_pool_threads
    std::size_t max_write_threads = 0;     // 0: default_pool_threads
    // A pool thread without work for this long ends.
    std::chrono::milliseconds blocking_idle{10000};
  };

  // Starts the worker threads. Error: a thread the system refuses to create.
  static Result<std::unique_ptr<Runtime>> create(const Options& options);
  static Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_count() const;

  // Queues a short task on the worker threads. Any thread.
  void spawn(std::function<void()> task);
  // Queues a job that may block on the blocking pool; a thread is created when none is idle
  // and fewer than max_blocking_threads exist. Any thread.
  void spawn_blocking(std::function<void()> job);
  // Queues a job of one request on the request pool; dropped unrun when `gone` is set by the
  // time a thread takes it. Any thread.
  void spawn_for_request(std::function<void()> job, common::CancelFlag gone);
  // Queues a write request's job on the write pool. Any thread.
  void spawn_write(std::function<void()> job);
  // Queues a server-wide change (the write queue "") on its own thread, apart from the write
  // pool: collection writes that fill that pool never hold one up. Any thread.
  void spawn_server_write(std::function<void()> job);

  std::size_t max_blocking_threads() const;
  std::size_t max_request_threads() const;
  std::size_t max_write_threads() const;

  // Listens for `signals` from now on and calls `handler` once, on a worker thread, with the
  // first that arrives. Later deliveries of these signals are caught and ignored until
  // shutdown(). Error: the signal could not be registered (the first failing one is named in
  // the message; `failed_signal` receives its number).
  Status on_first_signal(const std::vector<int>& signals, std::function<void(int)> handler,
                         int* failed_signal = nullptr);

  // Stops the worker threads (queued tasks are dropped), lets running pool jobs finish and
  // drops queued ones, then restores the default signal actions. Idempotent; not from a
  // runtime thread.
  void shutdown();

  // From now on shutdown() neither waits for running pool jobs nor drops the queued ones: for a
  // shutdown that has given up on them, after which the process ends without releasing the
  // runtime (its jobs may still use it). Any thread.
  void leave_running_jobs();
  bool leaves_running_jobs() const;

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvex::app
