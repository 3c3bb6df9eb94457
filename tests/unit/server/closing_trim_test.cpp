// Closed connections ask for the quiet trim once every so many closings and never again while
// the trim they asked for is pending, from any number of threads; a trim pass that finds
// closings still coming asks for the next pass instead of ending the wait.
#include "server/detail/closing_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvex::server::detail {
namespace {

TEST(ClosingTrim, AsksOnceWhilePendingAndAgainUntilClosingsStop) {
  int asked = 0;
  ClosingTrim trim(4, [&] { ++asked; });
  EXPECT_TRUE(trim.trimmed()) << "a pass others asked for";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(trim.closed());
  EXPECT_TRUE(trim.closed()) << "the fourth closing asks";
  EXPECT_TRUE(trim.pending());
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(trim.closed()) << "pending: closing " << i;
  EXPECT_EQ(asked, 1);

  // Closings came since the ask: the pass asks for the next one and stays pending.
  EXPECT_FALSE(trim.trimmed());
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(trim.pending());
  EXPECT_FALSE(trim.closed());
  EXPECT_FALSE(trim.trimmed());
  EXPECT_EQ(asked, 3);

  // None came since: the pass ends the wait, and the count starts again.
  EXPECT_TRUE(trim.trimmed());
  EXPECT_FALSE(trim.pending());
  EXPECT_EQ(asked, 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(trim.closed());
  EXPECT_TRUE(trim.closed());
  EXPECT_EQ(asked, 4);
}

TEST(ClosingTrim, ClosingsOnManyThreadsAskOnce) {
  std::atomic<int> asked{0};
  ClosingTrim trim(64, [&] { asked.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) trim.closed();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace halvex::server::detail
