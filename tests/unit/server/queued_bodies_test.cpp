// The queued-body budget: bounds per queue and in all, a body alone may pass them, refusals
// change nothing, and a hold gives its bytes back when it goes.
#include "server/queued_bodies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace halvex::server {
namespace {

TEST(QueuedBodies, BoundsPerQueueAndInAll) {
  QueuedBodies budget(100, 250);
  auto a1 = budget.open("a");
  auto a2 = budget.open("a");
  auto a3 = budget.open("a");
  auto b1 = budget.open("b");
  auto b2 = budget.open("b");
  auto c1 = budget.open("c");
  struct Step {
    const char* what;
    QueuedBodyHold* hold;
    std::uint64_t bytes;
    bool admitted;
  };
  const Step steps[] = {
      {"a body alone may pass the queue's bound", a1.get(), 150, true},
      {"growing while alone in all", a1.get(), 160, true},
      {"a second body of a full queue is refused", a2.get(), 1, false},
      {"another queue within the total", b1.get(), 60, true},
      {"its second body within both bounds", b2.get(), 30, true},
      {"past the total (160 + 90 + 10 > 250)", b2.get(), 40, false},
      {"a body alone in its queue, past the total", c1.get(), 1, false},
      {"holding nothing is always admitted", c1.get(), 0, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.hold->hold(s.bytes), s.admitted) << s.what;
  }
  EXPECT_EQ(budget.held(), 250u);
  EXPECT_EQ(budget.held("a"), 160u);
  EXPECT_EQ(budget.held("b"), 90u);
  EXPECT_EQ(budget.held("c"), 0u);
  EXPECT_EQ(a2->bytes(), 0u);
  EXPECT_EQ(b2->bytes(), 30u);
  b2.reset();
  EXPECT_TRUE(c1->hold(30)) << "room again after a hold went";
  EXPECT_FALSE(c1->hold(31));

  a1.reset();  // its write started: the queue's room comes back
  EXPECT_EQ(budget.held("a"), 0u);
  EXPECT_TRUE(a2->hold(100));
  EXPECT_FALSE(a3->hold(1));
  b1.reset();
  c1.reset();
  a2.reset();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(a3->hold(UINT64_MAX));  // alone: any size, and no sum overflows
  EXPECT_FALSE(budget.open("b")->hold(1));
}

}  // namespace
}  // namespace halvex::server
