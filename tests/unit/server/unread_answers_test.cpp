// The ledger of answers waiting for their readers: the bound in all and half of it per key,
// which no answer passes however few hold beside it, refusals change nothing, forced answers
// pass, a connection's floor holds its first bytes without asking the ledger, and waiters get
// their room, in order, as soon as it is given back.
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
      {"an answer alone among its key's does not pass the key's half", a1.get(), 60, false},
      {"it holds the key's half", a1.get(), 50, true},
      {"the key's next answer is refused", a2.get(), 1, false},
      {"another key's answer within its half", b1.get(), 30, true},
      {"its second within its half", b2.get(), 10, true},
      {"past the bound in all (50 + 40 + 11 > 100)", c1.get(), 11, false},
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
  EXPECT_FALSE(a2->hold(51)) << "an answer alone in all does not pass its key's half";
  EXPECT_FALSE(a2->hold(UINT64_MAX)) << "no sum overflows";
  EXPECT_EQ(ledger.held(), 0u) << "a refusal changes nothing";
  EXPECT_TRUE(a2->hold(10));
  EXPECT_FALSE(ledger.open(kB)->hold(UINT64_MAX)) << "no sum overflows";
  auto forced = ledger.open(kC);
  forced->force(500);
  EXPECT_EQ(ledger.held(), 510u) << "bytes that exist already are held whatever their size";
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

// Once the ledger holds all it allows, a connection's answers still hold their first bytes on
// its floor without asking the ledger: no small answer waits behind large ones. The floor is
// the connection's, not each stream's: two streams of one connection share it, and what one
// gives back the other may take.
TEST(UnreadAnswers, AConnectionsFloorHoldsItsFirstBytesWithoutTheLedger) {
  UnreadAnswers ledger(100);
  auto a = ledger.open(kA);
  auto b = ledger.open(kB);
  ASSERT_TRUE(a->hold(50));
  ASSERT_TRUE(b->hold(50));
  auto floor = std::make_shared<AnswerFloor>(30);
  auto first = ledger.open(kC, floor);   // a connection's answer (an HTTP/2 stream)
  auto second = ledger.open(kC, floor);  // another stream of the same connection
  auto elsewhere = ledger.open(kC);      // another connection, with no floor of its own
  struct Step {
    const char* what;
    UnreadAnswerHold* hold;
    std::uint64_t bytes;
    bool held;
    std::uint64_t ledger_held;  // on the ledger after the step
  };
  const Step steps[] = {
      {"without a floor, a full ledger refuses one byte", elsewhere.get(), 1, false, 100},
      {"within the floor, the full ledger is not asked", first.get(), 20, true, 100},
      {"the floor's rest goes to the connection's next stream", second.get(), 10, true, 100},
      {"past the floor, the ledger is asked, and is full", second.get(), 11, false, 100},
      {"a refusal leaves the floor as it was", second.get(), 10, true, 100},
      {"the first stream gives back its part of the floor", first.get(), 0, true, 100},
      {"which the second takes", second.get(), 30, true, 100},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.hold->hold(s.bytes), s.held) << s.what;
    EXPECT_EQ(ledger.held(), s.ledger_held) << s.what;
  }
  EXPECT_EQ(ledger.held_by("key 3"), 0u) << "the floor counts on no key";
  EXPECT_EQ(second->bytes(), 30u) << "a hold's bytes count its floor's part";

  // Past the floor, the rest is the ledger's, within the key's half and the bound; what it
  // gives back goes to the ledger first, and the floor stays with the hold.
  b.reset();
  EXPECT_TRUE(second->hold(70));
  EXPECT_EQ(ledger.held_by("key 3"), 40u);
  EXPECT_FALSE(second->hold(81)) << "the floor's 30 and the key's half of 50";
  EXPECT_TRUE(second->hold(40));
  EXPECT_EQ(ledger.held_by("key 3"), 10u);
  EXPECT_EQ(second->grow(1, 1000), 80u) << "a growth takes the floor and the key's half";
  second.reset();
  EXPECT_EQ(ledger.held(), 50u);
  EXPECT_TRUE(first->hold(30)) << "the floor is whole again once its holds are gone";
  EXPECT_EQ(ledger.held(), 50u);
}

// A hold never passes the key's half or the bound, however few hold beside it, and a growth
// takes no more than their room. Only a wait, a streamed body's piece that cannot be cut, is
// granted past the half once its key holds nothing else, and past the bound once nothing else
// is held at all.
TEST(UnreadAnswers, NoHoldPassesTheBound) {
  UnreadAnswers ledger(100);
  auto a = ledger.open(kA);
  EXPECT_FALSE(a->hold(101)) << "alone in all, past the bound";
  EXPECT_FALSE(a->hold(51)) << "alone in all, past its key's half";
  EXPECT_FALSE(a->hold(UINT64_MAX)) << "no sum overflows";
  EXPECT_EQ(a->grow(10, 1000), 50u) << "a growth stops at the key's half";
  auto c = ledger.open(kC);
  EXPECT_EQ(c->grow(60, 60), 0u) << "past the key's half: nothing";
  EXPECT_EQ(c->grow(10, 1000), 50u) << "and at the bound";
  auto d = ledger.open({"key 4", "dddd", "/collections"});
  EXPECT_FALSE(d->hold(1)) << "the bound is full";
  EXPECT_EQ(ledger.held(), 100u);
  EXPECT_EQ(ledger.stream_share(), 50u) << "a stream's piece never passes the key's half";
  a->release();
  c->release();

  std::vector<const char*> ready;
  auto b = ledger.open(kB);
  ASSERT_TRUE(b->hold(40));
  EXPECT_FALSE(a->wait(61, [&] { ready.push_back("a"); })) << "past the bound (40 + 61)";
  ASSERT_TRUE(b->hold(39));
  EXPECT_EQ(ready, std::vector<const char*>{"a"}) << "alone in its key: past the half";
  EXPECT_EQ(ledger.held(), 100u);
  EXPECT_FALSE(ledger.open(kA)->hold(1)) << "its key's half is passed: nothing more";
  a->release();
  b->release();
  EXPECT_TRUE(a->wait(150, [&] { ready.push_back("never"); })) << "alone in all";
  EXPECT_FALSE(b->hold(1)) << "nothing else while it holds";
  a->release();
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_EQ(ledger.held(), 0u);
}

}  // namespace
}  // namespace halvex::server
