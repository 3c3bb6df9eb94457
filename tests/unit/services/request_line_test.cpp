// CollectionsState's request-pool lines: an owner's jobs beyond its share wait holding no
// thread, in arrival order, and take the slot of a job that ends or is dropped unrun; jobs of
// no owner and of other owners are not held back. The pool is a list the test runs by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/collections_state.hpp"

namespace halvex::services {
namespace {

struct FakePool {
  CollectionsState state;
  std::vector<std::function<void()>> queued;  // jobs given to the pool, not yet taken
  std::vector<std::string> ran;

  FakePool() {
    state.request_threads_per_owner = 1;
    state.spawn_for_request = [this](std::function<void()> job, common::CancelFlag) {
      queued.push_back(std::move(job));
    };
  }
  void submit(const std::string& owner, const std::string& name) {
    state.run_for_request([this, name] { ran.push_back(name); }, nullptr, owner);
  }
  // Runs (or drops unrun) the oldest job on the pool; its slot is freed with it.
  void take(bool run = true) {
    auto job = std::move(queued.front());
    queued.erase(queued.begin());
    if (run) job();
  }
};

TEST(RequestLineTest, AnOwnersJobsBeyondItsShareWaitWithoutAThread) {
  FakePool pool;
  pool.submit("a", "a1");
  pool.submit("a", "a2");
  pool.submit("a", "a3");
  pool.submit("b", "b1");
  pool.submit("", "none1");
  pool.submit("", "none2");
  // One of a's jobs is on the pool; b's and those of no owner are not held back by a's.
  ASSERT_EQ(pool.queued.size(), 4u);
  pool.take();  // a1
  ASSERT_EQ(pool.queued.size(), 4u) << "a2 takes a1's slot";
  pool.take();  // b1
  pool.take();  // none1
  pool.take();  // none2
  ASSERT_EQ(pool.queued.size(), 1u);
  pool.take(false);  // a2, dropped unrun (its client gone): its slot goes to a3
  ASSERT_EQ(pool.queued.size(), 1u);
  pool.take();  // a3
  EXPECT_TRUE(pool.queued.empty());
  EXPECT_EQ(pool.ran, (std::vector<std::string>{"a1", "b1", "none1", "none2", "a3"}));
  // The line is gone once empty: a's next job goes to the pool at once.
  pool.submit("a", "a4");
  EXPECT_EQ(pool.queued.size(), 1u);
}

TEST(RequestLineTest, ALineDroppedAtOnceHandsOnWithoutRecursing) {
  // A pool that drops every job at once (shut down): a long line empties, one job at a time.
  CollectionsState state;
  state.request_threads_per_owner = 1;
  std::size_t dropped = 0;
  bool drop = false;
  std::vector<std::function<void()>> queued;
  state.spawn_for_request = [&](std::function<void()> job, common::CancelFlag) {
    if (drop) {
      ++dropped;
      return;  // destroyed here, unrun
    }
    queued.push_back(std::move(job));
  };
  int ran = 0;
  for (int i = 0; i < 100000; ++i) state.run_for_request([&] { ++ran; }, nullptr, "a");
  ASSERT_EQ(queued.size(), 1u);
  drop = true;
  queued.clear();  // the one on the pool dropped too
  EXPECT_EQ(dropped, 99999u);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace halvex::services
