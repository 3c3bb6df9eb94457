// AutoCompactionGate: one job pending or running; requests while one waits fold into it, and
// any number while one runs lead to exactly one more.
#include "collection/auto_compaction_gate.hpp"

#include <gtest/gtest.h>

namespace halvex::collection {
namespace {

TEST(AutoCompactionGate, OnePendingOrRunningAndOneMoreAfterARunningOne) {
  AutoCompactionGate gate;
  EXPECT_FALSE(gate.busy());
  EXPECT_TRUE(gate.request());   // queued
  EXPECT_FALSE(gate.request());  // folded into the pending one
  EXPECT_FALSE(gate.request());
  gate.begin();
  EXPECT_FALSE(gate.end());  // nothing came while it ran
  EXPECT_FALSE(gate.busy());

  EXPECT_TRUE(gate.request());
  gate.begin();
  EXPECT_FALSE(gate.request());  // while it runs: one more after it ...
  EXPECT_FALSE(gate.request());  // ... however many ask
  EXPECT_TRUE(gate.end());       // the caller queues it; it is pending now
  EXPECT_TRUE(gate.busy());
  EXPECT_FALSE(gate.request());  // folded into that follow-up
  gate.begin();
  EXPECT_FALSE(gate.end());
  EXPECT_FALSE(gate.busy());
  EXPECT_TRUE(gate.request());
}

}  // namespace
}  // namespace halvex::collection
