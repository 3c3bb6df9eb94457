// Closed connections ask for the quiet trim once every so many closings, and never again while
// the trim they asked for is pending, from any number of threads.
#include "server/detail/closing_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvex::server::detail {
namespace {

TEST(ClosingTrim, AsksOnceWhilePending) {
  int asked = 0;
  ClosingTrim trim(4, [&] { ++asked; });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(trim.closed());
  EXPECT_TRUE(trim.closed()) << "the fourth closing asks";
  EXPECT_TRUE(trim.pending());
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(trim.closed()) << "pending: closing " << i;
  EXPECT_EQ(asked, 1);

  // Closings came while it was pending: the first one after the trim asks again at once.
  trim.trimmed();
  EXPECT_TRUE(trim.closed());
  EXPECT_EQ(asked, 2);

  // None came meanwhile: the count starts again.
  trim.trimmed();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(trim.closed());
  EXPECT_TRUE(trim.closed());
  EXPECT_EQ(asked, 3);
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
