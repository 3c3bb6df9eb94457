// CollectionsState's write queues and locks: the writes of one collection run one after another
// in arrival order, a write of another collection runs while they wait, and each collection
// name has a lock of its own. Jobs are held on gates the test opens; nothing waits on the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_pool.hpp"
#include "services/collections_state.hpp"
#include "unit/gate.hpp"

namespace halvex::services {
namespace {

using test_support::Gate;
using test_support::Record;

// Write queues whose jobs run on a pool of `threads` threads; `per_key`: the threads one key's
// writes may hold (0: no bound).
struct WritePool {
  explicit WritePool(std::size_t threads, std::size_t per_key = 0)
      : pool(common::BoundedPool::Options{.thread_name = "test-write", .max_threads = threads}) {
    state.spawn_write = [this](std::function<void()> job) { pool.submit(std::move(job)); };
    state.write_threads_per_owner = per_key;
  }
  common::BoundedPool pool;
  CollectionsState state;
};

// A job that records "<what> started", waits at `gate`, then records "<what> ended".
std::function<void()> held_job(Record& record, Gate& gate, std::string what) {
  return [&record, &gate, what = std::move(what)] {
    record.add(what + " started");
    gate.wait();
    record.add(what + " ended");
  };
}

TEST(WriteQueueTest, WritesOfOneCollectionRunInTurnAndOthersRunBesideThem) {
  // Two threads: a queue whose first job is held must take at most one of them.
  WritePool writes(2);
  auto& [pool, state] = writes;
  Gate held;
  Record record;
  state.run_write("big", [&] {
    record.add("big 1 started");
    held.wait();
    record.add("big 1 ended");
  });
  for (int i = 2; i <= 4; ++i) {
    state.run_write("big", [&, i] { record.add("big " + std::to_string(i)); });
  }
  ASSERT_EQ(record.wait_for(1).front(), "big 1 started");
  // The other collection's write runs while big's first write is held and its others wait
  // without a thread.
  state.run_write("side", [&] { record.add("side"); });
  state.run_write("side", [&] { record.add("side 2"); });
  auto seen = record.wait_for(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"big 1 started", "side", "side 2"}));
  held.open();
  seen = record.wait_for(7);
  EXPECT_EQ(seen, (std::vector<std::string>{"big 1 started", "side", "side 2", "big 1 ended",
                                            "big 2", "big 3", "big 4"}));
  // Every accepted write is counted until it has run.
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
}

TEST(WriteQueueTest, AWriteWhoseClientHasGoneByItsTurnIsDroppedAndTheQueueGoesOn) {
  WritePool writes(1);
  auto& [pool, state] = writes;
  Gate held;
  Record record;
  state.run_write("big", [&] {
    record.add("big 1");
    held.wait();
  });
  ASSERT_EQ(record.wait_for(1).front(), "big 1");
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto captured = std::make_shared<int>(0);
  state.run_write(
      "big", [&, captured] { record.add("big 2"); }, gone);
  state.run_write(
      "big", [&] { record.add("big 3"); }, std::make_shared<std::atomic<bool>>(false));
  gone->store(true);
  held.open();
  EXPECT_EQ(record.wait_for(2), (std::vector<std::string>{"big 1", "big 3"}));
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
  // The dropped job's captures are released (an HTTP/1.1 connection waits for that).
  EXPECT_EQ(captured.use_count(), 1);
}

// A pool of two threads, one key's writes bounded to one of them: the key's held import takes
// one thread, its further writes to other collections wait holding none, and another key's
// write and a server-wide change (on their own thread) run beside them all.
TEST(WriteQueueTest, OneKeysWritesHoldAtMostItsShareOfThePool) {
  common::BoundedPool pool({.thread_name = "test-write", .max_threads = 2});
  common::BoundedPool server({.thread_name = "test-server", .max_threads = 1});
  CollectionsState state;
  state.spawn_write = [&pool](std::function<void()> job) { pool.submit(std::move(job)); };
  state.spawn_server_write = [&server](std::function<void()> job) {
    server.submit(std::move(job));
  };
  state.write_threads_per_owner = 1;
  Gate held;
  Record record;
  state.run_write("a1", held_job(record, held, "a1"), nullptr, "key a");
  ASSERT_EQ(record.wait_for(1).front(), "a1 started");
  // Writes of key a to other collections: they wait for a1, in arrival order.
  state.run_write(
      "a2", [&] { record.add("a2"); }, nullptr, "key a");
  state.run_write(
      "a3", [&] { record.add("a3"); }, nullptr, "key a");
  // A second write to a2 waits for a2's first, which waits in key a's line.
  state.run_write(
      "a2", [&] { record.add("a2 again"); }, nullptr, "key a");
  state.run_write(
      "b1", [&] { record.add("b1"); }, nullptr, "key b");
  state.run_write(
      "", [&] { record.add("server-wide"); }, nullptr, "key a");
  auto seen = record.wait_for(3);
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a1 started", "b1", "server-wide"}));
  // Key a's thread is the only one taken: a write without an owner runs too.
  state.run_write("c1", [&] { record.add("c1"); });
  EXPECT_EQ(record.wait_for(4).back(), "c1");
  held.open();
  seen = record.wait_for(8);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()),
            (std::vector<std::string>{"a1 ended", "a2", "a3", "a2 again"}));
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
  server.shutdown();
}

// A write parked in its key's line does not hold its collection's queue: another key's writes
// to that collection run past it, and the parked ones start, in their key's order, once the key
// has a thread again and the collection runs nothing.
TEST(WriteQueueTest, AWriteWaitingForItsKeysShareDoesNotHoldItsCollection) {
  WritePool writes(3, 1);
  auto& [pool, state] = writes;
  Gate a_held;
  Gate b_held;
  Record record;
  state.run_write("elsewhere", held_job(record, a_held, "a elsewhere"), nullptr, "key a");
  ASSERT_EQ(record.wait_for(1).front(), "a elsewhere started");
  // Key a's writes to "shared" wait for its thread; key b's write arrives after them.
  state.run_write(
      "shared", [&] { record.add("a shared 1"); }, nullptr, "key a");
  state.run_write(
      "shared", [&] { record.add("a shared 2"); }, nullptr, "key a");
  state.run_write("shared", held_job(record, b_held, "b shared"), nullptr, "key b");
  const auto first = record.wait_for(2, std::chrono::minutes(1));
  if (first.size() < 2) {  // key b's write waits behind key a's: let every job end, then fail
    a_held.open();
    b_held.open();
  }
  ASSERT_EQ(first.size(), 2u) << "key b's write waited for key a's share";
  EXPECT_EQ(first.back(), "b shared started");
  // Key a's thread comes back while "shared" still runs key b's write: its writes there wait
  // for that one, then run in their order.
  a_held.open();
  EXPECT_EQ(record.wait_for(3).back(), "a elsewhere ended");
  b_held.open();
  const auto seen = record.wait_for(6);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"b shared ended", "a shared 1", "a shared 2"}));
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
}

// Waits (at most a minute) until no more than `n` accepted writes remain: a write that has
// ended is counted until the next ones of its queue and its key's line have been started.
bool jobs_down_to(CollectionsState& state, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (state.jobs.running() > n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A key's thread coming back starts its oldest job in a collection that runs nothing, under
// that collection's own name, whatever stands around it in the key's line (here a collection
// another key's thread is set aside for); every collection is free again once its jobs have
// ended. Names are long enough to live on the heap.
TEST(WriteQueueTest, AKeysReturningThreadStartsItsWaitingJobsUnderTheirOwnCollections) {
  WritePool writes(4, 1);
  auto& [pool, state] = writes;
  const std::string busy = "collection_held_by_another_key";
  const std::string first = "first_collection_of_the_key_line";
  const std::string second = "second_collection_of_the_key_line";
  Gate w_held;
  Gate x_held;
  Gate y_held;
  Record record;
  auto job = [&](const char* what) { return [&record, what] { record.add(what); }; };
  state.run_write("elsewhere_for_key_w", held_job(record, w_held, "w elsewhere"), nullptr, "key w");
  state.run_write("elsewhere_for_key_x", held_job(record, x_held, "x elsewhere"), nullptr, "key x");
  state.run_write(busy, held_job(record, y_held, "y busy"), nullptr, "key y");
  ASSERT_EQ(record.wait_for(3).size(), 3u);
  state.run_write(busy, job("w busy"), nullptr, "key w");
  // Key x's line: `busy`, then `first`, then `second`.
  state.run_write(busy, job("x busy"), nullptr, "key x");
  state.run_write(first, job("x first"), nullptr, "key x");
  state.run_write(second, job("x second"), nullptr, "key x");
  // Key w's thread comes back and is set aside for its write to `busy`.
  w_held.open();
  ASSERT_TRUE(jobs_down_to(state, 6));
  x_held.open();
  const auto seen = record.wait_for(7, std::chrono::minutes(1));
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"w elsewhere ended", "x elsewhere ended", "x first", "x second"}));
  y_held.open();
  const auto then = record.wait_for(10, std::chrono::minutes(1));
  EXPECT_EQ(std::vector<std::string>(then.begin() + 7, then.end()),
            (std::vector<std::string>{"y busy ended", "w busy", "x busy"}));
  // Every collection runs nothing now: a job of another key in each starts.
  for (const auto* name : {&first, &second, &busy}) {
    state.run_write(*name, job("z"), nullptr, "key z");
  }
  const auto all = record.wait_for(13, std::chrono::minutes(1));
  EXPECT_EQ(all.size(), 13u) << "a collection was left marked busy";
  if (all.size() == 13u) {
    EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  }
  pool.shutdown();
}

// Other keys that keep a collection busy do not pass a busy key's write there for ever: when
// the key's thread comes back it is set aside for that write (its oldest), which runs as soon
// as the collection's running write ends, before the key's later writes elsewhere and before
// the other key's next write there.
TEST(WriteQueueTest, AKeysReturningThreadIsSetAsideForItsOldestWriteInABusyCollection) {
  WritePool writes(4, 1);
  auto& [pool, state] = writes;
  Gate x_held;
  Gate y_held;
  Gate later_held;
  Record record;
  auto job = [&](const char* what) { return [&record, what] { record.add(what); }; };
  state.run_write("elsewhere", held_job(record, x_held, "x elsewhere"), nullptr, "key x");
  state.run_write("shared", held_job(record, y_held, "y shared"), nullptr, "key y");
  ASSERT_EQ(record.wait_for(2).size(), 2u);
  state.run_write("shared", job("x shared"), nullptr, "key x");
  state.run_write("later", held_job(record, later_held, "x later"), nullptr, "key x");
  state.run_write("shared", job("y shared again"), nullptr, "key y");
  x_held.open();
  EXPECT_EQ(record.wait_for(3).back(), "x elsewhere ended");
  ASSERT_TRUE(jobs_down_to(state, 4));
  y_held.open();
  const auto seen = record.wait_for(5, std::chrono::minutes(1));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"y shared ended", "x shared"}))
      << "the key's later write took its thread, and the other key's passed its write";
  later_held.open();
  const auto all = record.wait_for(8, std::chrono::minutes(1));
  ASSERT_EQ(all.size(), 8u);
  EXPECT_TRUE(state.jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  pool.shutdown();
}

TEST(WriteQueueTest, EachCollectionNameHasLocksOfItsOwn) {
  CollectionsState state;
  EXPECT_EQ(&state.write_lock("big"), &state.write_lock("big"));
  EXPECT_EQ(&state.save_lock("big"), &state.save_lock("big"));
  std::lock_guard big(state.write_lock("big"));
  for (int i = 0; i < 256; ++i) {
    const std::string name = "side" + std::to_string(i);
    std::unique_lock other(state.write_lock(name), std::try_to_lock);
    EXPECT_TRUE(other.owns_lock()) << name;
    EXPECT_NE(&state.save_lock(name), &state.save_lock("big")) << name;
  }
}

}  // namespace
}  // namespace halvex::services
