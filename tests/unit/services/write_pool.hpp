// Write queues on a real pool for gated tests: the pool, the queues, the gates the jobs wait
// at and the record of what they did live together, so that a test that stops at a failed
// ASSERT opens every gate and lets its held jobs end (on the way out, before anything they use
// is destroyed) instead of wedging the pool and hanging the whole test binary.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bounded_pool.hpp"
#include "services/collections_state.hpp"
#include "unit/gate.hpp"

namespace halvex::services::test {

class WritePool {
 public:
  // `threads` write threads; `per_key`: the threads one key's writes may hold (0: no bound);
  // `server_threads` > 0 gives server-wide writes a pool of their own.
  explicit WritePool(std::size_t threads, std::size_t per_key = 0,
                     std::size_t server_threads = 0)
      : pool_(common::BoundedPool::Options{.thread_name = "test-write", .max_threads = threads}) {
    state.spawn_write = [this](std::function<void()> job) { pool_.submit(std::move(job)); };
    if (server_threads > 0) {
      server_pool_ = std::make_unique<common::BoundedPool>(common::BoundedPool::Options{
          .thread_name = "test-server", .max_threads = server_threads});
      state.spawn_server_write = [this](std::function<void()> job) {
        server_pool_->submit(std::move(job));
      };
    }
    state.write_threads_per_owner = per_key;
  }
  ~WritePool() { stop(); }
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // A new closed gate that stop() opens.
  test_support::Gate& gate() { return gates_.emplace_back(); }

  // A job that records "<what> started", waits at `gate`, then records "<what> ended".
  std::function<void()> held_job(test_support::Gate& gate, std::string what) {
    return [this, &gate, what = std::move(what)] {
      record.add(what + " started");
      gate.wait();
      record.add(what + " ended");
    };
  }
  // A job that records `what`.
  std::function<void()> job(std::string what) {
    return [this, what = std::move(what)] { record.add(what); };
  }

  // Opens every gate and ends the pools: running jobs finish, queued ones are dropped.
  void stop() {
    for (auto& g : gates_) g.open();
    pool_.shutdown();
    if (server_pool_) server_pool_->shutdown();
  }

  // Whether every accepted write has run (bounded at a minute: a wedge fails, never hangs).
  bool idle();

  test_support::Record record;
  CollectionsState state;

 private:
  std::deque<test_support::Gate> gates_;
  common::BoundedPool pool_;
  std::unique_ptr<common::BoundedPool> server_pool_;
};

inline bool WritePool::idle() {
  return state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1));
}

}  // namespace halvex::services::test
