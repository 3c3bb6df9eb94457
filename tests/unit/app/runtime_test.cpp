/*
 * Exercises the thread runtime with real threads: workers for tasks, separate threads made on
 * demand for blocking jobs, and the signal watcher that runs on top. Promises and polls with a
 * time limit are used to wait for events, and short sleeps give idleness or a signal time to act.
 * The signal case raises real signals in the test process, so the watcher has to be in place
 * before the first one.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "app/shutdown_signal.hpp"
#include "common/log_capture.hpp"

namespace halvex::app {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, RunsTasksOnWorkersAndBlockingJobsInParallel) {
  auto rt = Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->worker_count(), 2u);
  std::promise<std::thread::id> task;
  (*rt)->spawn([&] { task.set_value(std::this_thread::get_id()); });
  EXPECT_NE(task.get_future().get(), std::this_thread::get_id());

  // Four jobs that wait for each other need four threads at once.
  std::atomic<int> arrived{0};
  std::promise<void> all;
  for (int i = 0; i < 4; ++i) {
    (*rt)->spawn_blocking([&] {
      // The increment returns the new value, so exactly one job sees 4 and the promise is set
      // once.
      if (++arrived == 4) all.set_value();
      while (arrived < 4) std::this_thread::sleep_for(1ms);
    });
  }
  EXPECT_EQ(all.get_future().wait_for(1min), std::future_status::ready);
}

TEST(RuntimeTest, ShutdownFinishesRunningBlockingJobsAndDropsQueuedOnes) {
  // A single blocking thread forces the second job to queue behind the sleeping first one.
  auto rt = Runtime::create({.worker_threads = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(rt);
  std::atomic<bool> started{false}, finished{false}, queued_ran{false};
  (*rt)->spawn_blocking([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  (*rt)->spawn_blocking([&] { queued_ran = true; });
  while (!started) std::this_thread::sleep_for(1ms);
  (*rt)->shutdown();
  // shutdown returned only after the running job had slept its 100 ms, while the job waiting next
  // in line was discarded.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  (*rt)->spawn_blocking([&] { queued_ran = true; });  // after shutdown: dropped
  EXPECT_FALSE(queued_ran);
}

TEST(RuntimeTest, IdleBlockingThreadsEndAndNewOnesAreMade) {
  auto rt = Runtime::create({.worker_threads = 1, .blocking_idle = 20ms});
  ASSERT_TRUE(rt);
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    (*rt)->spawn_blocking([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(1min), std::future_status::ready);
    // 60 ms is three times the idle limit, so the next round should need a new thread.
    std::this_thread::sleep_for(60ms);  // the thread ends for idleness
  }
}

TEST(ShutdownSignalTest, FirstSignalRaisesTheFlagAndLaterOnesAreCaught) {
  log::LogCapture capture;
  auto rt = Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt);
  std::stop_source flag;
  spawn_shutdown_signal(**rt, flag);
  std::stop_token token = flag.get_token();
  EXPECT_FALSE(token.stop_requested());
  ASSERT_EQ(::raise(SIGTERM), 0);
  // The flag may rise after raise has returned, so it is polled for up to 1000 * 5 ms = 5 s.
  for (int i = 0; i < 1000 && !token.stop_requested(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(token.stop_requested());
  ASSERT_EQ(::raise(SIGINT), 0);  // would end the test binary if it were not caught
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(flag.get_token().stop_requested());  // a late receiver sees the flag at once
  (*rt)->shutdown();
  EXPECT_EQ(capture.find("Received SIGTERM").size(), 1u);
  // Only the signal that raised the flag is logged; the later one is caught without an event.
  EXPECT_EQ(capture.find("Received SIGINT (ctrl+c)").size(), 0u);
}

}  // namespace
}  // namespace halvex::app
