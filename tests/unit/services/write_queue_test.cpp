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

#include "services/collections_state.hpp"
#include "unit/services/write_pool.hpp"

namespace halvex::services {
namespace {

using test::WritePool;
using Seen = std::vector<std::string>;

TEST(WriteQueueTest, WritesOfOneCollectionRunInTurnAndOthersRunBesideThem) {
  // Two threads: a queue whose first job is held must take at most one of them.
  WritePool writes(2);
  auto& record = writes.record;
  auto& state = writes.state;
  auto& held = writes.gate();
  state.run_write("big", writes.held_job(held, "big 1"));
  for (int i = 2; i <= 4; ++i) state.run_write("big", writes.job("big " + std::to_string(i)));
  ASSERT_EQ(record.first(1), Seen{"big 1 started"});
  // The other collection's write runs while big's first write is held and its others wait
  // without a thread.
  state.run_write("side", writes.job("side"));
  state.run_write("side", writes.job("side 2"));
  ASSERT_EQ(record.first(3), (Seen{"big 1 started", "side", "side 2"}));
  held.open();
  EXPECT_EQ(record.first(7),
            (Seen{"big 1 started", "side", "side 2", "big 1 ended", "big 2", "big 3", "big 4"}));
  // Every accepted write is counted until it has run.
  EXPECT_TRUE(writes.idle());
}

TEST(WriteQueueTest, AWriteWhoseClientHasGoneByItsTurnIsDroppedAndTheQueueGoesOn) {
  WritePool writes(1);
  auto& record = writes.record;
  auto& state = writes.state;
  auto& held = writes.gate();
  state.run_write("big", writes.held_job(held, "big 1"));
  ASSERT_EQ(record.first(1), Seen{"big 1 started"});
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto captured = std::make_shared<int>(0);
  state.run_write(
      "big", [&, captured] { record.add("big 2"); }, gone);
  state.run_write("big", writes.job("big 3"), std::make_shared<std::atomic<bool>>(false));
  gone->store(true);
  held.open();
  EXPECT_EQ(record.first(3), (Seen{"big 1 started", "big 1 ended", "big 3"}));
  EXPECT_TRUE(writes.idle());
  writes.stop();
  // The dropped job's captures are released (an HTTP/1.1 connection waits for that).
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(record.list().size(), 3u);
}

// A pool of two threads, one key's writes bounded to one of them: the key's held import takes
// one thread, its further writes to other collections wait holding none, and another key's
// write and a server-wide change (on their own thread) run beside them all.
TEST(WriteQueueTest, OneKeysWritesHoldAtMostItsShareOfThePool) {
  WritePool writes(2, 1, 1);
  auto& record = writes.record;
  auto& state = writes.state;
  auto& held = writes.gate();
  state.run_write("a1", writes.held_job(held, "a1"), nullptr, "key a");
  ASSERT_EQ(record.first(1), Seen{"a1 started"});
  // Writes of key a to other collections: they wait for a1, in arrival order.
  state.run_write("a2", writes.job("a2"), nullptr, "key a");
  state.run_write("a3", writes.job("a3"), nullptr, "key a");
  // A second write to a2 waits for a2's first, which waits in key a's line.
  state.run_write("a2", writes.job("a2 again"), nullptr, "key a");
  state.run_write("b1", writes.job("b1"), nullptr, "key b");
  state.run_write("", writes.job("server-wide"), nullptr, "key a");
  auto seen = record.first(3);
  ASSERT_EQ(seen.size(), 3u);
  std::sort(seen.begin() + 1, seen.end());
  ASSERT_EQ(seen, (Seen{"a1 started", "b1", "server-wide"}));
  // Key a's thread is the only one taken: a write without an owner runs too.
  state.run_write("c1", writes.job("c1"));
  ASSERT_EQ(record.first(4).back(), "c1");
  held.open();
  seen = record.first(8);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(Seen(seen.begin() + 4, seen.end()), (Seen{"a1 ended", "a2", "a3", "a2 again"}));
  EXPECT_TRUE(writes.idle());
}

// A write parked in its key's line does not hold its collection's queue: another key's writes
// to that collection run past it, and the parked ones start, in their key's order, once the key
// has a thread again and the collection runs nothing.
TEST(WriteQueueTest, AWriteWaitingForItsKeysShareDoesNotHoldItsCollection) {
  WritePool writes(3, 1);
  auto& record = writes.record;
  auto& state = writes.state;
  auto& a_held = writes.gate();
  auto& b_held = writes.gate();
  state.run_write("elsewhere", writes.held_job(a_held, "a elsewhere"), nullptr, "key a");
  ASSERT_EQ(record.first(1), Seen{"a elsewhere started"});
  // Key a's writes to "shared" wait for its thread; key b's write arrives after them.
  state.run_write("shared", writes.job("a shared 1"), nullptr, "key a");
  state.run_write("shared", writes.job("a shared 2"), nullptr, "key a");
  state.run_write("shared", writes.held_job(b_held, "b shared"), nullptr, "key b");
  ASSERT_EQ(record.first(2), (Seen{"a elsewhere started", "b shared started"}))
      << "key b's write waited for key a's share";
  // Key a's thread comes back while "shared" still runs key b's write: its writes there wait
  // for that one, then run in their order.
  a_held.open();
  ASSERT_EQ(record.first(3).back(), "a elsewhere ended");
  b_held.open();
  const auto seen = record.first(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(Seen(seen.begin() + 3, seen.end()),
            (Seen{"b shared ended", "a shared 1", "a shared 2"}));
  EXPECT_TRUE(writes.idle());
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
  auto& record = writes.record;
  auto& state = writes.state;
  const std::string busy = "collection_held_by_another_key";
  const std::string first = "first_collection_of_the_key_line";
  const std::string second = "second_collection_of_the_key_line";
  auto& w_held = writes.gate();
  auto& x_held = writes.gate();
  auto& y_held = writes.gate();
  state.run_write("elsewhere_for_key_w", writes.held_job(w_held, "w elsewhere"), nullptr,
                  "key w");
  state.run_write("elsewhere_for_key_x", writes.held_job(x_held, "x elsewhere"), nullptr,
                  "key x");
  state.run_write(busy, writes.held_job(y_held, "y busy"), nullptr, "key y");
  ASSERT_EQ(record.first(3).size(), 3u);
  state.run_write(busy, writes.job("w busy"), nullptr, "key w");
  // Key x's line: `busy`, then `first`, then `second`.
  state.run_write(busy, writes.job("x busy"), nullptr, "key x");
  state.run_write(first, writes.job("x first"), nullptr, "key x");
  state.run_write(second, writes.job("x second"), nullptr, "key x");
  // Key w's thread comes back and is set aside for its write to `busy`.
  w_held.open();
  ASSERT_TRUE(jobs_down_to(state, 6));
  x_held.open();
  const auto seen = record.first(7);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(Seen(seen.begin() + 3, seen.end()),
            (Seen{"w elsewhere ended", "x elsewhere ended", "x first", "x second"}));
  y_held.open();
  const auto then = record.first(10);
  ASSERT_EQ(then.size(), 10u);
  EXPECT_EQ(Seen(then.begin() + 7, then.end()), (Seen{"y busy ended", "w busy", "x busy"}));
  // Every collection runs nothing now: a job of another key in each starts.
  for (const auto* name : {&first, &second, &busy}) {
    state.run_write(*name, writes.job("z"), nullptr, "key z");
  }
  ASSERT_EQ(record.first(13).size(), 13u) << "a collection was left marked busy";
  EXPECT_TRUE(writes.idle());
}

// Other keys that keep a collection busy do not pass a busy key's write there for ever: when
// the key's thread comes back it is set aside for that write (its oldest), which runs as soon
// as the collection's running write ends, before the key's later writes elsewhere and before
// the other key's next write there. Those two may start as soon as it has run, in either order.
TEST(WriteQueueTest, AKeysReturningThreadIsSetAsideForItsOldestWriteInABusyCollection) {
  WritePool writes(4, 1);
  auto& record = writes.record;
  auto& state = writes.state;
  auto& x_held = writes.gate();
  auto& y_held = writes.gate();
  auto& later_held = writes.gate();
  state.run_write("elsewhere", writes.held_job(x_held, "x elsewhere"), nullptr, "key x");
  state.run_write("shared", writes.held_job(y_held, "y shared"), nullptr, "key y");
  ASSERT_EQ(record.first(2).size(), 2u);
  state.run_write("shared", writes.job("x shared"), nullptr, "key x");
  state.run_write("later", writes.held_job(later_held, "x later"), nullptr, "key x");
  state.run_write("shared", writes.job("y shared again"), nullptr, "key y");
  x_held.open();
  ASSERT_EQ(record.first(3).back(), "x elsewhere ended");
  ASSERT_TRUE(jobs_down_to(state, 4));
  y_held.open();
  const auto seen = record.first(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(Seen(seen.begin() + 3, seen.end()), (Seen{"y shared ended", "x shared"}))
      << "the key's later write took its thread, and the other key's passed its write";
  later_held.open();
  auto all = record.first(8);
  ASSERT_EQ(all.size(), 8u);
  std::sort(all.begin() + 5, all.end());
  EXPECT_EQ(Seen(all.begin() + 5, all.end()),
            (Seen{"x later ended", "x later started", "y shared again"}));
  EXPECT_TRUE(writes.idle());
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
