// CollectionsState's write queues once shutdown begins: writes waiting for their turn are
// refused at once (never run), writes submitted later behind a running one are refused on the
// spot, a write submitted later to an idle queue (a request already accepted) runs, a running
// write goes on, and every refused write leaves the job count. Jobs are held on gates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bounded_pool.hpp"
#include "services/collections_state.hpp"
#include "unit/gate.hpp"

namespace halvex::services {
namespace {

using test_support::Gate;

class Seen {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(what));
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

TEST(WriteRefusalTest, WaitingWritesAreRefusedAtOnceAndTheRunningOneGoesOn) {
  common::BoundedPool pool({.thread_name = "test-write", .max_threads = 2});
  CollectionsState state;
  state.spawn_write = [&pool](std::function<void()> job) { pool.submit(std::move(job)); };
  Gate started;
  Gate held;
  Seen seen;
  state.run_write("big", [&] {
    seen.add("big 1 ran");
    started.open();
    held.wait();
  });
  started.wait();
  for (int i = 2; i <= 3; ++i) {
    state.run_write(
        "big", [&, i] { seen.add("big " + std::to_string(i) + " ran"); }, nullptr, {},
        [&, i] { seen.add("big " + std::to_string(i) + " refused"); });
  }
  EXPECT_EQ(state.writes_running(), 1u);

  EXPECT_EQ(state.refuse_queued_writes(), 2u);
  // Refused on this thread, before the running write has ended.
  EXPECT_EQ(seen.list(), (std::vector<std::string>{"big 1 ran", "big 2 refused", "big 3 refused"}));
  // A write submitted from now on behind the running one is refused on the spot; one without
  // a refusal is dropped.
  state.run_write(
      "big", [&] { seen.add("big 4 ran"); }, nullptr, {}, [&] { seen.add("big 4 refused"); });
  state.run_write("big", [&] { seen.add("big 5 ran"); });
  EXPECT_EQ(seen.list().back(), "big 4 refused");
  // One to a queue with nothing running belongs to a request accepted before the listener
  // closed: it runs.
  Gate side_ran;
  state.run_write(
      "side",
      [&] {
        seen.add("side ran");
        side_ran.open();
      },
      nullptr, {}, [&] { seen.add("side refused"); });
  side_ran.wait();

  held.open();
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
  EXPECT_EQ(seen.list(), (std::vector<std::string>{"big 1 ran", "big 2 refused", "big 3 refused",
                                                   "big 4 refused", "side ran"}));
  EXPECT_EQ(state.writes_running(), 0u);
  EXPECT_EQ(state.jobs.running(), 0u);
}

TEST(WriteRefusalTest, AWriteQueuedOnThePoolWhenShutdownBeginsIsRefusedAtItsTurn) {
  // One pool thread, held by another queue's write: the next queue's first write waits on the
  // pool itself, not in a collection queue.
  common::BoundedPool pool({.thread_name = "test-write", .max_threads = 1});
  CollectionsState state;
  state.spawn_write = [&pool](std::function<void()> job) { pool.submit(std::move(job)); };
  Gate started;
  Gate held;
  Seen seen;
  state.run_write("a", [&] {
    started.open();
    held.wait();
  });
  started.wait();
  state.run_write(
      "b", [&] { seen.add("b ran"); }, nullptr, {}, [&] { seen.add("b refused"); });
  EXPECT_EQ(state.refuse_queued_writes(), 0u);  // not in a collection queue
  held.open();
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
  EXPECT_EQ(seen.list(), (std::vector<std::string>{"b refused"}));
}

}  // namespace
TEST(WriteRefusalTest, AWriteWaitingInItsKeysLineIsRefusedAtShutdown) {
  common::BoundedPool pool({.thread_name = "test-write", .max_threads = 2});
  CollectionsState state;
  state.spawn_write = [&pool](std::function<void()> job) { pool.submit(std::move(job)); };
  state.write_threads_per_owner = 1;
  Gate started;
  Gate held;
  Seen seen;
  state.run_write(
      "a",
      [&] {
        started.open();
        held.wait();
      },
      nullptr, "key 1");
  started.wait();
  // Another collection, same key: it waits for the key's running write, holding no thread.
  state.run_write(
      "b", [&] { seen.add("b ran"); }, nullptr, "key 1", [&] { seen.add("b refused"); });
  EXPECT_EQ(state.refuse_queued_writes(), 1u);
  EXPECT_EQ(seen.list(), (std::vector<std::string>{"b refused"}));
  held.open();
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
  EXPECT_EQ(seen.list(), (std::vector<std::string>{"b refused"}));
}

}  // namespace halvex::services
