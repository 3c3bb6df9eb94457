// BuildLock: waiters in arrival order, release from another thread.
#include "services/build_lock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace halvex::services {
namespace {

TEST(BuildLock, ReleasedByAnotherThread) {
  BuildLock lock;
  lock.lock();
  std::thread([&] { lock.unlock(); }).join();
  // Free again: a second holder gets it at once.
  std::lock_guard again(lock);
}

// Waiters are queued one by one (each has drawn its ticket before the next starts) and must be
// served in that order.
TEST(BuildLock, ServesWaitersInArrivalOrder) {
  BuildLock lock;
  lock.lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard held(lock);
      std::lock_guard l(order_mutex);
      order.push_back(i);
    });
    // The holder's ticket and one per waiter so far.
    while (lock.tickets_drawn() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  lock.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace halvex::services
