// MemoryAccount and MemoryHold: the bounds in all and per owner, and what a hold gives back.
#include "common/memory_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::common {
namespace {

TEST(MemoryLedger, OneOwnerHoldsAtMostItsShareAndLeavesTheRestToOthers) {
  MemoryAccount account("test", 100, 50);
  MemoryHold a1 = account.open("a");
  MemoryHold a2 = account.open("a");
  MemoryHold b = account.open("b");
  MemoryHold c = account.open("c");
  struct Step {
    MemoryHold* hold;
    std::uint64_t bytes;
    bool granted;
    std::uint64_t held;  // the account's, after the step
  };
  const std::vector<Step> steps = {
      {&a1, 30, true, 30},   // within both bounds
      {&a2, 30, false, 30},  // "a" would hold 60 > 50: refused, nothing changes
      {&a2, 20, true, 50},   // "a" holds its whole share
      {&b, 50, true, 100},   // another key finds the half "a" left
      {&c, 1, false, 100},   // the account is full
      {&a1, 10, true, 80},   // a shrink is always granted and gives back at once
      {&c, 20, true, 100},  {&a1, 11, false, 100},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(s.hold->hold(s.bytes), s.granted) << "step " << i;
    EXPECT_EQ(account.held(), s.held) << "step " << i;
  }
  EXPECT_EQ(account.held_by("a"), 30u);
  EXPECT_EQ(account.refused(), 3u);
  EXPECT_EQ(a2.bytes(), 20u);  // a refused hold keeps what it held
}

// A hold that may pass alone does so only while the account holds nothing else.
TEST(MemoryLedger, AHoldAlonePassesTheBoundsWhenAllowed) {
  MemoryAccount account("test", 100, 50);
  MemoryHold big = account.open("a");
  EXPECT_FALSE(big.hold(150));
  EXPECT_TRUE(big.hold(150, true)) << "alone on the account";
  EXPECT_TRUE(big.hold(200, true)) << "still alone";
  MemoryHold other = account.open("b");
  EXPECT_FALSE(other.hold(1, true)) << "not alone";
  big.release();
  EXPECT_TRUE(other.hold(40, true));
  EXPECT_FALSE(big.hold(70, true)) << "past the bound beside another";
  EXPECT_EQ(account.held(), 40u);
}

TEST(MemoryLedger, HoldsGiveTheirBytesBackWhenTheyGoOrMove) {
  MemoryAccount account("test", 100, 100);
  {
    MemoryHold h = account.open();
    ASSERT_TRUE(h.hold(60));
    MemoryHold moved = std::move(h);
    EXPECT_EQ(account.held(), 60u);
    EXPECT_EQ(moved.bytes(), 60u);
    MemoryHold other = account.open();
    ASSERT_TRUE(other.hold(40));
    other = std::move(moved);  // the 40 go, the 60 stay with `other`
    EXPECT_EQ(account.held(), 60u);
  }
  EXPECT_EQ(account.held(), 0u);
  EXPECT_EQ(account.held_by(""), 0u);
  MemoryHold none;  // on no account: never refused
  EXPECT_TRUE(none.hold(UINT64_MAX));
  EXPECT_FALSE(none.bounded());
}

TEST(MemoryLedger, LowerBoundsStopGrowthButTakeNothing) {
  MemoryAccount account("test", 100, 100);
  MemoryHold h = account.open("a");
  ASSERT_TRUE(h.hold(80));
  account.set_bounds(50, 25);
  EXPECT_EQ(account.held(), 80u);
  EXPECT_FALSE(h.hold(81));
  EXPECT_TRUE(h.hold(20));
  EXPECT_FALSE(h.hold(26));
  EXPECT_EQ(account.owner_bound(), 25u);
}

TEST(MemoryLedger, TheProcessLedgerKeepsOneAccountPerName) {
  MemoryAccount& first = ledger_account("memory_ledger_test", 10, 5);
  MemoryAccount& again = ledger_account("memory_ledger_test", 99, 99);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.bound(), 10u);
  bool listed = false;
  for (const MemoryAccount* a : ledger_accounts()) listed = listed || a == &first;
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace halvex::common
