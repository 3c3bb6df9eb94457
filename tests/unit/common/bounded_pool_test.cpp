// BoundedPool: the thread bound, the queue order, cancelled jobs and shutdown. Jobs are held
// on gates the test opens; nothing waits on the clock.
#include "common/bounded_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "unit/gate.hpp"

namespace halvex::common {
namespace {

using test_support::Gate;

// Counts jobs inside, remembers the most at once, and lets the test wait for a count.
class Occupancy {
 public:
  void enter() {
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, ++inside_);
    threads_.insert(std::this_thread::get_id());
    cv_.notify_all();
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inside_;
  }
  void wait_for_inside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ == n; });
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::size_t distinct_threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int peak_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(BoundedPoolTest, NeverRunsMoreThreadsThanItsBoundAndQueuesTheRest) {
  BoundedPool pool({.thread_name = "test-pool", .max_threads = 3});
  Gate gate;
  Occupancy occupancy;
  constexpr int kJobs = 12;
  std::latch all_done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      occupancy.enter();
      gate.wait();
      occupancy.leave();
      all_done.count_down();
    });
  }
  // Three jobs hold the three threads; the other nine wait in the queue.
  occupancy.wait_for_inside(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.queued(), 9u);
  gate.open();
  all_done.wait();
  EXPECT_EQ(occupancy.peak(), 3);
  EXPECT_LE(occupancy.distinct_threads(), 3u);
  EXPECT_LE(pool.thread_count(), 3u);
  EXPECT_EQ(pool.skipped(), 0u);
}

TEST(BoundedPoolTest, JobsSubmittedTogetherBesideOneIdleThreadEachGetAThread) {
  BoundedPool pool({.thread_name = "test", .max_threads = 4});
  // One thread that has run a job and waits idle.
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().wait();
  while (pool.idle_threads() != 1) std::this_thread::yield();
  // Two jobs that each wait for the other: they finish only when both run at once.
  std::latch both(2);
  std::promise<void> first, second;
  pool.submit([&] {
    both.arrive_and_wait();
    first.set_value();
  });
  pool.submit([&] {
    both.arrive_and_wait();
    second.set_value();
  });
  first.get_future().wait();
  second.get_future().wait();
  EXPECT_EQ(pool.thread_count(), 2u);
  pool.shutdown();
}

// Per-thread upkeep: each idle thread runs the work once, on its own thread, and the call
// returns once they all have; a thread busy meanwhile runs it when it is next idle, and the
// pool's jobs go on as before.
TEST(BoundedPoolTest, EachIdleThreadRunsTheWorkOnce) {
  BoundedPool pool({.thread_name = "test", .max_threads = 3});
  std::latch three(3);
  Gate gate;
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      three.arrive_and_wait();  // three threads, one job each
      gate.wait();
    });
  }
  three.wait();
  gate.open();
  while (pool.idle_threads() != 3) std::this_thread::yield();
  std::mutex mu;
  std::multiset<std::thread::id> ran;
  const auto work = [&] {
    std::lock_guard lock(mu);
    ran.insert(std::this_thread::get_id());
  };
  pool.run_on_idle_threads(work, std::chrono::minutes(1));
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 3u) << "one each";
  EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);

  // A busy thread is not waited for.
  Gate busy;
  std::promise<void> started;
  pool.submit([&] {
    started.set_value();
    busy.wait();
  });
  started.get_future().wait();
  while (pool.idle_threads() != 2) std::this_thread::yield();
  pool.run_on_idle_threads(work, std::chrono::minutes(1));
  EXPECT_EQ(ran.size(), 5u);
  busy.open();
  std::promise<void> after;
  pool.submit([&] { after.set_value(); });
  after.get_future().wait();
  pool.shutdown();
}

TEST(BoundedPoolTest, OneThreadTakesQueuedJobsInArrivalOrder) {
  BoundedPool pool({.max_threads = 1});
  Gate gate;
  std::latch holding(1);
  std::vector<int> order;  // written by the pool's one thread only
  pool.submit([&] {
    holding.count_down();
    gate.wait();
  });
  holding.wait();
  for (int i = 0; i < 5; ++i) pool.submit([&order, i] { order.push_back(i); });
  std::promise<void> last;
  pool.submit([&] { last.set_value(); });
  gate.open();
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedPoolTest, AQueuedJobWhoseFlagIsSetIsDroppedUnrunAndTheNextRuns) {
  BoundedPool pool({.max_threads = 1});
  Gate gate;
  std::latch holding(1);
  std::atomic<bool> held_ran{false}, skipped_ran{false};
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto running_gone = std::make_shared<std::atomic<bool>>(false);
  // The captured token says when the skipped job's captures are released.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;

  pool.submit(
      [&] {
        holding.count_down();
        gate.wait();
        held_ran = true;
      },
      running_gone);
  holding.wait();
  pool.submit([&, token] { skipped_ran = true; }, gone);
  token.reset();
  std::promise<void> last;
  pool.submit([&] { last.set_value(); }, std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(pool.queued(), 2u);

  gone->store(true);          // its client leaves while it waits
  running_gone->store(true);  // a running job is not stopped by its flag
  gate.open();
  last.get_future().wait();
  EXPECT_TRUE(held_ran);
  EXPECT_FALSE(skipped_ran);
  EXPECT_EQ(pool.skipped(), 1u);
  EXPECT_TRUE(watch.expired());
}

TEST(BoundedPoolTest, ShutdownLetsRunningJobsFinishAndDropsQueuedAndLaterOnes) {
  BoundedPool pool({.max_threads = 1});
  Gate gate;
  std::latch holding(1);
  std::atomic<bool> finished{false}, queued_ran{false}, late_ran{false};
  pool.submit([&] {
    holding.count_down();
    gate.wait();
    finished = true;
  });
  pool.submit([&] { queued_ran = true; });
  holding.wait();
  std::thread stopper([&] { pool.shutdown(); });
  // The one thread is held, so only shutdown empties the queue.
  while (pool.queued() != 0) std::this_thread::yield();
  gate.open();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(pool.thread_count(), 0u);
  pool.submit([&] { late_ran = true; });
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(pool.queued(), 0u);
}

TEST(BoundedPoolTest, AZeroBoundIsOneThread) {
  BoundedPool pool({.max_threads = 0});
  EXPECT_EQ(pool.max_threads(), 1u);
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().wait();
}

// Every thread of a full pool runs a job that waits for a job of the same pool: that inner
// job runs in place on its caller. Queued instead, it would wait for a thread that never
// comes; the test then fails at its bound (and leaks the wedged pool rather than hang).
TEST(BoundedPoolTest, AJobWaitingForAJobOfItsOwnPoolRunsItInPlace) {
  constexpr int kThreads = 2;
  auto* pool = new BoundedPool({.max_threads = kThreads});
  std::latch all_busy(kThreads);
  std::vector<std::promise<std::thread::id>> inner_threads(kThreads);
  std::vector<std::future<std::thread::id>> inner;
  std::vector<std::thread::id> outer(kThreads);
  for (auto& p : inner_threads) inner.push_back(p.get_future());
  for (int i = 0; i < kThreads; ++i) {
    pool->submit([&, i] {
      outer[i] = std::this_thread::get_id();
      EXPECT_TRUE(pool->on_own_thread());
      all_busy.arrive_and_wait();  // every thread of the pool is taken
      EXPECT_TRUE(
          pool->run_and_wait([&, i] { inner_threads[i].set_value(std::this_thread::get_id()); }));
    });
  }
  for (int i = 0; i < kThreads; ++i) {
    if (inner[i].wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "a job waiting for its own pool never got its inner job run";
      return;  // the pool is wedged: leaked
    }
    EXPECT_EQ(inner[i].get(), outer[i]);
  }
  delete pool;
}

// From outside the pool the job runs on a pool thread and the call returns once it has run;
// after shutdown nothing runs and the call says so.
TEST(BoundedPoolTest, RunAndWaitFromOutsideUsesAPoolThreadAndReportsADroppedJob) {
  BoundedPool pool({.max_threads = 1});
  EXPECT_FALSE(pool.on_own_thread());
  std::thread::id ran_on;
  EXPECT_TRUE(pool.run_and_wait([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  pool.shutdown();
  bool ran = false;
  EXPECT_FALSE(pool.run_and_wait([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(BoundedPoolTest, AvailableProcessorsFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(available_processors(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace halvex::common
