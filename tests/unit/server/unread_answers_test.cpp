// The ledger of answers waiting for their readers: the bound in all and half of it per key, an
// answer alone among its key's (or in all) may pass them, refusals change nothing, forced
// answers pass, and waiters get their room, in order, as soon as it is given back.
#include "server/unread_answers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace halvex::server {
namespace {

const UnreadAnswers::Holder kA{"key 1", "aaaa", "/collections/{name}/documents/search"};
const UnreadAnswers::Holder kB{"key 2", "bbbb", "/multi_search"};
const UnreadAnswers::Holder kC{"key 3", "cccc", "/api/mcp"};

TEST(UnreadAnswers, BoundInAllAndHalfOfItPerKey) {
  UnreadAnswers ledger(100);
  EXPECT_EQ(ledger.key_bound(), 50u);
  auto a1 = ledger.open(kA);
  auto a2 = ledger.open(kA);
  auto b1 = ledger.open(kB);
  auto b2 = ledger.open(kB);
  auto c1 = ledger.open(kC);
  struct Step {
    const char* what;
    UnreadAnswerHold* hold;
    std::uint64_t bytes;
    bool held;
  };
  const Step steps[] = {
      {"an answer alone among its key's may pass the key's half", a1.get(), 60, true},
      {"the key's next answer is refused", a2.get(), 1, false},
      {"another key's answer within its half", b1.get(), 30, true},
      {"its second within its half", b2.get(), 10, true},
      {"past the bound in all (60 + 40 + 1 > 100)", c1.get(), 1, false},
      {"holding nothing is always held", c1.get(), 0, true},
      {"fewer bytes are always held", a1.get(), 45, true},
      {"past the key's half (45 + 10 > 50)", a2.get(), 10, false},
      {"the room given back", c1.get(), 15, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.hold->hold(s.bytes), s.held) << s.what;
  }
  EXPECT_EQ(ledger.held(), 100u);
  EXPECT_EQ(ledger.held_by("key 1"), 45u);
  EXPECT_EQ(ledger.held_by("key 2"), 40u);
  EXPECT_EQ(a2->bytes(), 0u);
  const auto largest = ledger.largest_holder();
  EXPECT_EQ(largest.label, "aaaa");
  EXPECT_EQ(largest.route, "/collections/{name}/documents/search");
  EXPECT_EQ(largest.bytes, 45u);

  a1.reset();
  b1.reset();
  b2.reset();
  c1.reset();
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(ledger.held_by("key 1"), 0u);
  EXPECT_TRUE(a2->hold(UINT64_MAX)) << "an answer alone in all may pass the bound";
  EXPECT_FALSE(ledger.open(kB)->hold(1));
  EXPECT_TRUE(a2->hold(10));
  EXPECT_FALSE(ledger.open(kB)->hold(UINT64_MAX)) << "no sum overflows";
  auto forced = ledger.open(kC);
  forced->force(500);
  EXPECT_EQ(ledger.held(), 510u) << "an answer that cannot be made again is held whatever its size";
  forced.reset();
  a2.reset();
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(ledger.largest_holder().bytes, 0u);
}

TEST(UnreadAnswers, WaitersTakeTheRoomAsItIsGivenBack) {
  UnreadAnswers ledger(100);
  auto a1 = ledger.open(kA);
  ASSERT_TRUE(a1->hold(50));
  auto b1 = ledger.open(kB);
  ASSERT_TRUE(b1->hold(45));

  std::vector<const char*> ready;
  auto a2 = ledger.open(kA);
  EXPECT_FALSE(a2->wait(10, [&] { ready.push_back("a2"); })) << "its key's half is full";
  auto c1 = ledger.open(kC);
  EXPECT_FALSE(c1->wait(10, [&] { ready.push_back("c1"); })) << "the bound is nearly full";
  auto c2 = ledger.open(kC);
  EXPECT_TRUE(c2->wait(5, [&] { ready.push_back("c2"); })) << "room now: held at once";
  EXPECT_EQ(c2->bytes(), 5u);
  auto b2 = ledger.open(kB);
  EXPECT_FALSE(b2->wait(5, [&] { ready.push_back("b2"); }));
  EXPECT_EQ(ledger.waiting(), 3u);
  EXPECT_TRUE(ready.empty());

  // Another key gives back room: the waiter of the full key still waits, the next one that
  // fits takes it.
  ASSERT_TRUE(b1->hold(30));
  EXPECT_EQ(ready, (std::vector<const char*>{"c1", "b2"}));
  EXPECT_EQ(c1->bytes(), 10u);
  EXPECT_EQ(b2->bytes(), 5u);
  EXPECT_EQ(ledger.held(), 100u);

  // A waiter that goes before its room comes never gets it.
  auto b3 = ledger.open(kB);
  EXPECT_FALSE(b3->wait(1, [&] { ready.push_back("b3"); }));
  b3->release();
  EXPECT_EQ(ledger.waiting(), 1u);

  a1.reset();  // the full key's answer is taken: its waiter gets its room
  EXPECT_EQ(ready, (std::vector<const char*>{"c1", "b2", "a2"}));
  EXPECT_EQ(a2->bytes(), 10u);
  EXPECT_EQ(ledger.waiting(), 0u);
  EXPECT_EQ(ledger.held(), 60u);

  auto a3 = ledger.open(kA);
  a2->force(50);
  EXPECT_FALSE(a3->wait(10, [&] { ready.push_back("a3"); }));
  a3.reset();  // gone while waiting: no call, no bytes
  a2.reset();
  EXPECT_EQ(ready.size(), 3u);
  c1.reset();
  c2.reset();
  b1.reset();
  b2.reset();
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(ledger.waiting(), 0u);
}

}  // namespace
}  // namespace halvex::server
