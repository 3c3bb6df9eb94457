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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/collections_state.hpp"
#include "unit/services/write_pool.hpp"

namespace halvex::services {
namespace {

using test::WritePool;
using Seen = std::vector<std::string>;

TEST(WriteRefusalTest, WaitingWritesAreRefusedAtOnceAndTheRunningOneGoesOn) {
  WritePool writes(2);
  auto& state = writes.state;
  auto& seen = writes.record;
  auto& held = writes.gate();
  state.run_write("big", [&] {
    seen.add("big 1 ran");
    held.wait();
  });
  ASSERT_EQ(seen.first(1), Seen{"big 1 ran"});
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
  state.run_write(
      "side", [&] { seen.add("side ran"); }, nullptr, {}, [&] { seen.add("side refused"); });
  ASSERT_EQ(seen.first(5).back(), "side ran");

  held.open();
  EXPECT_TRUE(writes.idle());
  writes.stop();
  EXPECT_EQ(seen.list(), (std::vector<std::string>{"big 1 ran", "big 2 refused", "big 3 refused",
                                                   "big 4 refused", "side ran"}));
  EXPECT_EQ(state.writes_running(), 0u);
  EXPECT_EQ(state.jobs.running(), 0u);
}

TEST(WriteRefusalTest, AWriteQueuedOnThePoolWhenShutdownBeginsIsRefusedAtItsTurn) {
  // One pool thread, held by another queue's write: the next queue's first write waits on the
  // pool itself, not in a collection queue.
  WritePool writes(1);
  auto& state = writes.state;
  auto& seen = writes.record;
  auto& held = writes.gate();
  state.run_write("a", writes.held_job(held, "a"));
  ASSERT_EQ(seen.first(1), Seen{"a started"});
  state.run_write(
      "b", [&] { seen.add("b ran"); }, nullptr, {}, [&] { seen.add("b refused"); });
  EXPECT_EQ(state.refuse_queued_writes(), 0u);  // not in a collection queue
  held.open();
  EXPECT_TRUE(writes.idle());
  writes.stop();
  EXPECT_EQ(seen.list(), (Seen{"a started", "a ended", "b refused"}));
}

TEST(WriteRefusalTest, AWriteWaitingInItsKeysLineIsRefusedAtShutdown) {
  WritePool writes(2, 1);
  auto& state = writes.state;
  auto& seen = writes.record;
  auto& held = writes.gate();
  state.run_write("a", writes.held_job(held, "a"), nullptr, "key 1");
  ASSERT_EQ(seen.first(1), Seen{"a started"});
  // Another collection, same key: it waits for the key's running write, holding no thread.
  state.run_write(
      "b", [&] { seen.add("b ran"); }, nullptr, "key 1", [&] { seen.add("b refused"); });
  EXPECT_EQ(state.refuse_queued_writes(), 1u);
  EXPECT_EQ(seen.list(), (Seen{"a started", "b refused"}));
  held.open();
  EXPECT_TRUE(writes.idle());
  writes.stop();
  EXPECT_EQ(seen.list(), (Seen{"a started", "b refused", "a ended"}));
}

// write_in_turn: its write runs under the collection's write lock, on the calling thread when
// asked and the queue runs nothing; it answers false, running nothing, once shutdown has begun
// and it would wait behind a running write; an exception of the write reaches the caller and
// the queue goes on.
TEST(WriteRefusalTest, AWriteInTurnRunsHereOrIsRefusedAndItsExceptionReachesItsCaller) {
  WritePool writes(2);
  auto& state = writes.state;
  auto& held = writes.gate();
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  bool locked = false;
  const auto probe = [&] {
    ran_on = std::this_thread::get_id();
    // Held by this job: another thread cannot take it.
    std::thread([&] {
      std::unique_lock lock(state.write_lock("c"), std::try_to_lock);
      locked = !lock.owns_lock();
    }).join();
  };
  EXPECT_TRUE(state.write_in_turn("c", probe, "ingest", true));
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(locked);
  locked = false;
  EXPECT_TRUE(state.write_in_turn("c", probe, "ingest"));
  EXPECT_NE(ran_on, caller);
  EXPECT_TRUE(locked);

  EXPECT_THROW(state.write_in_turn(
                   "c", [] { throw std::runtime_error("write failed"); }, "ingest", true),
               std::runtime_error);

  // The queue went on after the exception: the next write starts.
  state.run_write("c", writes.held_job(held, "held"));
  ASSERT_EQ(writes.record.first(1), Seen{"held started"});
  state.refuse_queued_writes();
  bool ran = false;
  EXPECT_FALSE(state.write_in_turn(
      "c", [&] { ran = true; }, "ingest", true));
  EXPECT_FALSE(ran);
  // An idle queue's write still runs: its request was accepted before shutdown began.
  EXPECT_TRUE(state.write_in_turn(
      "other", [&] { ran = true; }, "ingest", true));
  EXPECT_TRUE(ran);
  held.open();
  EXPECT_TRUE(writes.idle());
}

}  // namespace
}  // namespace halvex::services
