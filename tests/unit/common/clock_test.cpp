#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace halvex::common {
namespace {

using namespace std::chrono_literals;

TEST(Clock, ManualClockMovesWhileInstalled) {
  ManualClock clock(SystemTime(1'769'903'999'500ms));
  {
    ScopedClockOverride use(clock);
    EXPECT_EQ(unix_seconds(), 1'769'903'999);
    EXPECT_EQ(unix_millis(), 1'769'903'999'500);
    SteadyTime start = steady_now();
    clock.advance(1500ms);
    EXPECT_EQ(unix_seconds(), 1'769'904'001);
    EXPECT_EQ(steady_now() - start, 1500ms);
    clock.set_system(SystemTime(-1500ms));  // before the epoch: floor, not truncation
    EXPECT_EQ(unix_seconds(), -2);
    EXPECT_EQ(unix_millis(), -1500);
    EXPECT_EQ(steady_now() - start, 1500ms);  // the steady clock never goes back
  }
  // The real clock again: well after the manual one's start.
  EXPECT_GT(unix_seconds(), 1'700'000'000);
}

}  // namespace
}  // namespace halvex::common
