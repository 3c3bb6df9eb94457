// The queued-body budget: bounds per queue and in all, a body alone in its queue may pass its
// queue's bound but no body passes the total, refusals change nothing, and a hold gives its
// bytes back when it goes.
#include "server/queued_bodies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace halvex::server {
namespace {

// Drives a QueuedBodies budget made with a bound per queue and a total, here 100 and 250. Opening
// a queue gives a hold, and hold(n) sets that hold's size to n instead of adding to it, or returns
// false and keeps the old size. Destroying the hold returns its bytes. The steps build on each
// other, so each expected sum depends on the calls before it.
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
  // 160 + 60 + 30: the total is exactly full, and the refused steps left no trace.
  EXPECT_EQ(budget.held(), 250u);
  EXPECT_EQ(budget.held("a"), 160u);
  EXPECT_EQ(budget.held("b"), 90u);
  EXPECT_EQ(budget.held("c"), 0u);
  EXPECT_EQ(a2->bytes(), 0u);
  EXPECT_EQ(b2->bytes(), 30u);
  b2.reset();
  EXPECT_TRUE(c1->hold(30)) << "room again after a hold went";
  // 160 + 60 + 31 would be 251.
  EXPECT_FALSE(c1->hold(31));

  a1.reset();  // its write started: the queue's room comes back
  EXPECT_EQ(budget.held("a"), 0u);
  EXPECT_TRUE(a2->hold(100));
  // The total would allow it, with 190 of 250 in use; queue a is what is full, at 100.
  EXPECT_FALSE(a3->hold(1));
  b1.reset();
  c1.reset();
  a2.reset();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(a3->hold(251)) << "alone in all, still not past the total";
  EXPECT_FALSE(a3->hold(UINT64_MAX)) << "no sum overflows";
  EXPECT_TRUE(a3->hold(250));
  // Alone in its queue, but a3 already holds the whole total.
  EXPECT_FALSE(budget.open("b")->hold(1));
}

TEST(QueuedBodies, RequestsThatAreNoWritesShareOneQueue) {
  QueuedBodies budget(100, 250);
  auto search1 = budget.open_request();
  auto search2 = budget.open_request();
  auto search3 = budget.open_request();
  auto write = budget.open("");  // the server-wide write queue is another queue
  EXPECT_TRUE(search1->hold(60));
  EXPECT_TRUE(search2->hold(40));
  // Just 100 of the 250 are held, so the refusal comes from the bound the three requests share.
  EXPECT_FALSE(search3->hold(1)) << "the requests' queue is full";
  EXPECT_TRUE(write->hold(100));
  EXPECT_EQ(budget.held_by_requests(), 100u);
  EXPECT_EQ(budget.held(""), 100u);
  EXPECT_EQ(budget.held(), 200u);
  search1.reset();  // its job started
  // 40 + 50 fits the shared bound of 100 again.
  EXPECT_TRUE(search3->hold(50));
  EXPECT_FALSE(budget.open("a")->hold(61)) << "past the total (90 + 100 + 61 > 250)";
  search2.reset();
  search3.reset();
  write.reset();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.held_by_requests(), 0u);
}

// A key's own bodies are held to the total of 250 across all queues. Bodies of other keys may go
// beyond it by one queue's room, so the ceiling for everyone together is 250 + 100.
TEST(QueuedBodies, OneKeyHoldingTheTotalLeavesTheOthersAQueuesRoom) {
  QueuedBodies budget(100, 250);
  const QueuedBodies::Holder attacker{"key 1", "abcd", "/multi_search"};
  const QueuedBodies::Holder reader{"key 2", "efgh", "/multi_search"};
  const QueuedBodies::Holder writer{"key 3", "ijkl", "/collections/{name}/documents/import"};
  auto withheld = budget.open_request(attacker);
  EXPECT_TRUE(withheld->hold(249)) << "one body alone among its key's may hold the total";
  // 249 + 2 would be 251 for this key, whichever queue the next body is in.
  EXPECT_FALSE(budget.open_request(attacker)->hold(2)) << "the key's own next body";
  EXPECT_FALSE(budget.open("a", attacker)->hold(2)) << "in any queue";
  auto search = budget.open_request(reader);
  // 249 + 60 is past 250, and admitted because the bytes belong to another key.
  EXPECT_TRUE(search->hold(60)) << "another key's search beside it";
  auto write = budget.open("a", writer);
  EXPECT_TRUE(write->hold(41)) << "and another key's write";
  // 249 + 60 + 41 is already 350, the ceiling, though queue a itself has room left.
  EXPECT_FALSE(budget.open("a", writer)->hold(1))
      << "all together hold the total and a queue's room";
  EXPECT_EQ(budget.held(), 350u);
  const auto largest = budget.largest_holder();
  EXPECT_EQ(largest.label, "abcd");
  EXPECT_EQ(largest.route, "/multi_search");
  EXPECT_EQ(largest.bytes, 249u);
  withheld.reset();
  // The hold is a temporary, so its 100 bytes are returned at the end of this statement.
  EXPECT_TRUE(budget.open_request(attacker)->hold(100)) << "its share given back";
  search.reset();
  write.reset();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.largest_holder().bytes, 0u);
}

}  // namespace
}  // namespace halvex::server
