// run_on_each_worker: once per thread, or nowhere when a worker stays busy.
#include "server/detail/each_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace halvex::server::detail {
namespace {

std::mutex seen_mutex;
// A multiset keeps repeats, so a thread that ran the function twice shows up in the size. Both
// tests share it, and each clears it before its run.
std::multiset<std::thread::id> seen;

void record_thread() {
  std::lock_guard lock(seen_mutex);
  seen.insert(std::this_thread::get_id());
}

// Runs one `io_context` on n threads. The guard keeps `run()` from returning while the queue is
// empty, so the threads stay available until destruction.
struct Workers {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      boost::asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  explicit Workers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Workers() {
    // The guard goes first: with it in place `run()` would not return and the joins would hang.
    guard.reset();
    for (auto& t : threads) t.join();
  }
};

TEST(EachWorker, RunsOnceOnEveryThread) {
  Workers w(4);
  seen.clear();
  EXPECT_EQ(run_on_each_worker(w.io, 4, record_thread, std::chrono::milliseconds(2000)), 4u);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen.size(), 4u);
  // Four entries and four distinct ids together mean once per thread; one thread running twice
  // would leave three ids.
  EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 4u);
}

TEST(EachWorker, GivesUpWhileAWorkerIsBusy) {
  Workers w(3);
  seen.clear();
  std::atomic<bool> release{false};
  boost::asio::post(w.io, [&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the busy task has a thread
  const auto t0 = std::chrono::steady_clock::now();
  // One of three workers is held, so the full set can't gather within 30 ms. The result is 0, and
  // the two free workers must not have run the function either.
  EXPECT_EQ(run_on_each_worker(w.io, 3, record_thread, std::chrono::milliseconds(30)), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Without this the busy task would loop on and the join in `~Workers` would never finish.
  release = true;
  std::lock_guard lock(seen_mutex);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace halvex::server::detail
