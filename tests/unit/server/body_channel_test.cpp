// BodyChannel: bounded, fails once the client is gone, wakes a reader that polls.
#include "server/body_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "server/unread_answers.hpp"

namespace halvex::server {
namespace {

TEST(BodyChannel, ChunksInOrderThenTheEnd) {
  BodyChannel channel(2);
  auto reader = channel.reader();
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(channel.push(std::to_string(i)));
    channel.close();
  });
  std::string seen;
  while (auto piece = reader->next()) seen += *piece;
  producer.join();
  EXPECT_EQ(seen, "01234");
  EXPECT_FALSE(channel.consumer_gone());
}

TEST(BodyChannel, AGoneClientFailsABlockedPush) {
  BodyChannel channel(1);
  auto reader = channel.reader();
  ASSERT_TRUE(channel.push("a"));
  auto blocked = std::async(std::launch::async, [&] { return channel.push("b"); });
  reader->abandon();
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(channel.consumer_gone());
  EXPECT_FALSE(channel.push("c"));
  EXPECT_FALSE(reader->next());
}

TEST(BodyChannel, DroppingTheBodyBeforeItsEndCountsAsGone) {
  BodyChannel channel(4);
  {
    auto reader = channel.reader();
    ASSERT_TRUE(channel.push("a"));
  }
  EXPECT_TRUE(channel.consumer_gone());
  EXPECT_FALSE(channel.push("b"));
}

TEST(BodyChannel, AFullQueueHoldsThePushUntilTheReaderTakesOne) {
  BodyChannel channel(2);
  auto reader = channel.reader();
  ASSERT_TRUE(channel.push("a"));
  ASSERT_TRUE(channel.push("b"));
  std::atomic<bool> pushed = false;
  auto blocked = std::async(std::launch::async, [&] {
    const bool ok = channel.push("c");
    pushed = true;
    return ok;
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(reader->next(), "a");
  EXPECT_TRUE(blocked.get());
  channel.close();
  EXPECT_EQ(reader->next(), "b");
  EXPECT_EQ(reader->next(), "c");
  EXPECT_FALSE(reader->next());
}

// A poll that finds nothing leaves its wake-up, called once by the next push or by the end.
TEST(BodyChannel, PollWaitsForAWakeUpInsteadOfBlocking) {
  BodyChannel channel(4);
  auto reader = channel.reader();
  int wakes = 0;
  std::string piece;
  using Poll = BodyStream::Poll;
  EXPECT_EQ(reader->poll(piece, [&] { ++wakes; }), Poll::not_yet);
  EXPECT_EQ(wakes, 0);
  ASSERT_TRUE(channel.push("a"));
  ASSERT_TRUE(channel.push("b"));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(reader->poll(piece, [&] { ++wakes; }), Poll::piece);
  EXPECT_EQ(piece, "a");
  EXPECT_EQ(reader->poll(piece, [&] { ++wakes; }), Poll::piece);
  EXPECT_EQ(piece, "b");
  EXPECT_EQ(reader->poll(piece, [&] { ++wakes; }), Poll::not_yet);
  channel.close();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(reader->poll(piece, [&] { ++wakes; }), Poll::end);
  EXPECT_FALSE(channel.consumer_gone());

  // Abandoning the body (the client left) calls a waiting reader's wake-up once, so that it
  // finds the end; the producer's push then fails without calling anything.
  BodyChannel other(4);
  auto gone = other.reader();
  EXPECT_EQ(gone->poll(piece, [&] { ++wakes; }), Poll::not_yet);
  gone->abandon();
  EXPECT_EQ(wakes, 3);
  EXPECT_FALSE(other.push("x"));
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(gone->poll(piece, [&] { ++wakes; }), Poll::end);
}

TEST(BodyChannel, AProducerDroppedWithoutClosingLeavesTheBodyBroken) {
  std::shared_ptr<BodyStream> reader;
  int wakes = 0;
  {
    BodyChannel channel(4);
    reader = channel.reader();
    ASSERT_TRUE(channel.push("a"));
    std::string piece;
    ASSERT_EQ(reader->poll(piece, [] {}), BodyStream::Poll::piece);
    ASSERT_EQ(reader->poll(piece, [&] { ++wakes; }), BodyStream::Poll::not_yet);
    EXPECT_FALSE(reader->broken());
  }
  EXPECT_EQ(wakes, 1);  // a deferred HTTP/2 stream learns of the end
  EXPECT_FALSE(reader->next());
  EXPECT_TRUE(reader->broken());

  BodyChannel closed(4);
  auto whole = closed.reader();
  closed.close();
  EXPECT_FALSE(whole->next());
  EXPECT_FALSE(whole->broken());
}

const UnreadAnswers::Holder kStreamKey{"key 1", "aaaa", "/collections/{name}/documents/export"};

// Everything the body holds counts on the ledger for its key, in all too: the queued chunks
// and the piece the reader took last, until it asks for the next. A chunk is queued within the
// key's half and the bound; past them the producer waits for the reader while a chunk is
// queued, and for the ledger's room once the queue is empty (an offer's on_room is called once
// by whichever comes), a body alone among its key's holds passing the half.
TEST(BodyChannel, WhatTheBodyHoldsCountsOnTheUnreadAnswerLedger) {
  UnreadAnswers ledger(100);
  auto other = ledger.open({"key 2", "bbbb", "/multi_search"});
  // Other keys' answers: no key holds more than its half, so past 50 a fourth key holds the rest.
  auto fourth = ledger.open({"key 4", "dddd", "/multi_search"});
  auto mine = ledger.open(kStreamKey);  // another answer of the stream's key
  BodyChannel channel(3, ledger.open(kStreamKey));
  auto reader = channel.reader();
  using Offer = BodyChannel::Offer;
  int rooms = 0;
  std::string piece;
  enum class Do { offer, poll, other, mine };
  struct Step {
    const char* what;
    Do act;
    std::size_t bytes;
    std::optional<Offer> offered;  // for an offer
    std::uint64_t counted;         // by the body after the step
    std::uint64_t in_all;          // in the bound, all keys together
    int rooms;                     // on_room calls so far
  };
  const Step steps[] = {
      {"an empty queue takes a chunk within the half", Do::offer, 40, Offer::taken, 40, 40, 0},
      {"past the key's half (40 + 20 > 50): the reader's take makes room", Do::offer, 20,
       Offer::full, 40, 40, 0},
      {"the reader takes the chunk: being written, it counts", Do::poll, 1, {}, 40, 40, 1},
      {"the empty queue takes a chunk within the half (40 + 10)", Do::offer, 10, Offer::taken, 50,
       50, 1},
      {"the reader asks again: the piece it wrote is given back", Do::poll, 1, {}, 10, 10, 1},
      {"and once more: nothing queued, nothing written", Do::poll, 0, {}, 0, 0, 1},
      {"the key's other answer holds most of the half", Do::mine, 45, {}, 0, 45, 1},
      {"an empty queue past the half waits for the ledger", Do::offer, 10, Offer::full, 0, 45, 1},
      {"another key's answer changes nothing for it", Do::other, 30, {}, 0, 75, 1},
      {"the key's answer is taken: the wait is granted, its room held", Do::mine, 0, {}, 10, 40, 2},
      {"the offer again takes the chunk in the room it holds", Do::offer, 10, Offer::taken, 10, 40,
       2},
      {"another key holds the rest of the bound", Do::other, 90, {}, 10, 100, 2},
      {"past the bound with a chunk queued: the reader's take", Do::offer, 5, Offer::full, 10, 100,
       2},
      {"the reader takes it: room is called, the piece still counted", Do::poll, 1, {}, 10, 100, 3},
      {"the piece being written: the reader's too", Do::offer, 5, Offer::full, 10, 100, 3},
      {"the reader asks again: the piece it wrote wakes the producer", Do::poll, 0, {}, 0, 90, 4},
      {"the chunk is queued in the room it gave back", Do::offer, 5, Offer::taken, 5, 95, 4},
      {"the other key gives its room back", Do::other, 0, {}, 5, 5, 4},
      {"within both bounds", Do::offer, 20, Offer::taken, 25, 25, 4},
      {"within both bounds again", Do::offer, 1, Offer::taken, 26, 26, 4},
      {"at the count of chunks", Do::offer, 1, Offer::full, 26, 26, 4},
  };
  for (const Step& step : steps) {
    switch (step.act) {
      case Do::offer: {
        std::string chunk(step.bytes, 'x');
        BodyChannel::Queued queued;
        EXPECT_EQ(channel.offer(
                      chunk, [&] { ++rooms; }, &queued),
                  *step.offered)
            << step.what;
        if (*step.offered == Offer::full) {
          EXPECT_EQ(chunk.size(), step.bytes) << step.what;  // it stays with the caller
          EXPECT_EQ(queued.bytes, channel.queued_bytes()) << step.what;
          EXPECT_EQ(queued.chunks, channel.queued()) << step.what;
        }
        break;
      }
      case Do::poll:
        EXPECT_EQ(reader->poll(piece, [] {}),
                  step.bytes == 1 ? BodyStream::Poll::piece : BodyStream::Poll::not_yet)
            << step.what;
        break;
      case Do::other:
        EXPECT_TRUE(fourth->hold(step.bytes - std::min<std::uint64_t>(step.bytes, 50)))
            << step.what;
        EXPECT_TRUE(other->hold(std::min<std::uint64_t>(step.bytes, 50))) << step.what;
        break;
      case Do::mine:
        EXPECT_TRUE(mine->hold(step.bytes)) << step.what;
        break;
    }
    // What the body's hold holds: a grant may hold room the body has not used yet.
    EXPECT_EQ(ledger.held_by("key 1") - mine->bytes(), step.counted) << step.what;
    EXPECT_EQ(ledger.held(), step.in_all) << step.what;
    EXPECT_EQ(rooms, step.rooms) << step.what;
  }

  // Alone among its key's holds, an empty queue takes a chunk past the half.
  BodyChannel alone(3, ledger.open({"key 3", "cccc", "/collections/{name}/documents/export"}));
  auto alone_reader = alone.reader();
  std::string large(70, 'y');
  EXPECT_EQ(alone.offer(large, [&] { ++rooms; }), Offer::taken);
  EXPECT_EQ(ledger.held_by("key 3"), 70u);
}

// A producer that says what it holds: room for a batch is taken before it is made (reserve,
// between the least it needs and the most it would use), what it came to is counted (made),
// and its chunks move from made to the queue without taking room again.
TEST(BodyChannel, AProducerTakesRoomForWhatItMakesBeforeItMakesIt) {
  UnreadAnswers ledger(100);
  auto other = ledger.open({"key 2", "bbbb", "/multi_search"});
  auto mine = ledger.open(kStreamKey);
  ASSERT_TRUE(mine->hold(5));
  BodyChannel channel(8, ledger.open(kStreamKey));
  auto reader = channel.reader();
  using Offer = BodyChannel::Offer;
  int rooms = 0;
  const auto room = [&] { ++rooms; };
  auto taken = channel.reserve(10, 30, room);
  EXPECT_EQ(taken.outcome, Offer::taken);
  EXPECT_EQ(taken.bytes, 30u) << "the most it would use, within the half";
  EXPECT_EQ(channel.counted_bytes(), 30u);
  channel.made(45);  // a document alone came to more
  EXPECT_EQ(ledger.held_by("key 1"), 50u);
  std::string chunk(20, 'a');
  EXPECT_EQ(channel.offer(chunk, room, nullptr, 25), Offer::taken);
  EXPECT_EQ(channel.counted_bytes(), 45u) << "20 queued, 25 still made";
  EXPECT_EQ(channel.try_reserve(10, 10), 0u) << "past the half";
  EXPECT_EQ(channel.reserve(10, 10, room).outcome, Offer::full) << "a chunk queued: the reader";
  EXPECT_EQ(ledger.waiting(), 0u);
  EXPECT_EQ(reader->next()->size(), 20u);
  EXPECT_EQ(rooms, 1);
  EXPECT_EQ(channel.counted_bytes(), 45u) << "the piece is being written";
  EXPECT_EQ(channel.reserve(10, 10, room).outcome, Offer::full) << "a piece written: the reader";
  std::string piece;
  EXPECT_EQ(reader->poll(piece, [] {}), BodyStream::Poll::not_yet);
  EXPECT_EQ(rooms, 2) << "written, the piece's room wakes the producer";
  channel.made(0);
  ASSERT_TRUE(mine->hold(25));
  taken = channel.reserve(10, 30, room);
  EXPECT_EQ(taken.outcome, Offer::taken);
  EXPECT_EQ(taken.bytes, 25u) << "what the half has left";
  channel.made(0);

  // Nothing queued, nothing written: the wait is the ledger's, and a hold alone passes the half.
  ASSERT_TRUE(mine->hold(45));
  EXPECT_EQ(channel.reserve(10, 10, room).outcome, Offer::full);
  EXPECT_EQ(ledger.waiting(), 1u);
  ASSERT_TRUE(other->hold(10));
  mine.reset();
  EXPECT_EQ(rooms, 3);
  EXPECT_EQ(ledger.held_by("key 1"), 10u) << "the grant holds the room";
  taken = channel.reserve(10, 10, room);
  EXPECT_EQ(taken.outcome, Offer::taken) << "in the room the wait took";
  EXPECT_EQ(taken.bytes, 10u);
  EXPECT_EQ(channel.counted_bytes(), 10u);
  channel.close();  // the producer holds nothing more
  EXPECT_EQ(channel.counted_bytes(), 0u);
  EXPECT_FALSE(reader->next());
  EXPECT_EQ(ledger.held(), 10u);
  EXPECT_EQ(rooms, 3);
}

// A stream that holds something grows within its share of the ledger (an eighth of the key's
// half here: 4 MiB), takes at least half its share at once, and otherwise waits for its
// reader, whatever room the ledger has; one that holds nothing takes a piece past its share.
// So a key's streams that nobody reads hold a share each and leave the key's others room,
// until they fill its half.
TEST(BodyChannel, AStreamGrowsWithinItsShareWhileItHoldsSomething) {
  constexpr std::uint64_t MiB = 1 << 20;
  UnreadAnswers ledger(64 * MiB);
  ASSERT_EQ(ledger.stream_share(), 4 * MiB);
  using Offer = BodyChannel::Offer;
  int rooms = 0;
  const auto room = [&] { ++rooms; };
  struct Stream {
    std::unique_ptr<BodyChannel> channel;
    std::shared_ptr<BodyStream> reader;
  };
  const auto open = [&] {
    Stream s{std::make_unique<BodyChannel>(64, ledger.open(kStreamKey)), nullptr};
    s.reader = s.channel->reader();
    return s;
  };
  // An unread stream: a batch, made into one chunk, queued; its next batch waits for its reader.
  const auto unread = [&] {
    Stream s = open();
    const auto taken = s.channel->reserve(64 << 10, 8 * MiB, room);
    EXPECT_EQ(taken.outcome, Offer::taken);
    EXPECT_EQ(taken.bytes, 4 * MiB) << "its share";
    std::string chunk(taken.bytes, 'u');
    EXPECT_EQ(s.channel->offer(chunk, room), Offer::taken);
    EXPECT_EQ(s.channel->reserve(64 << 10, 8 * MiB, room).outcome, Offer::full);
    EXPECT_EQ(ledger.waiting(), 0u) << "it waits for its reader";
    return s;
  };
  std::vector<Stream> streams;
  streams.push_back(unread());
  EXPECT_EQ(ledger.held_by("key 1"), 4 * MiB);

  // Another stream of the key: room, and at least half its share once it holds something.
  Stream read = open();
  auto taken = read.channel->reserve(64 << 10, 8 * MiB, room);
  ASSERT_EQ(taken.outcome, Offer::taken);
  std::string chunk(3 * MiB, 'r');
  ASSERT_EQ(read.channel->offer(chunk, room, nullptr, taken.bytes - 3 * MiB), Offer::taken);
  read.channel->made(0);
  EXPECT_EQ(read.channel->try_reserve(64 << 10, 8 * MiB), 0u) << "1 MiB left of its share";
  std::string offered(2 * MiB, 'o');
  EXPECT_EQ(read.channel->offer(offered, room), Offer::full) << "a chunk past its share waits";
  EXPECT_EQ(read.reader->next()->size(), 3 * MiB);
  std::string piece;
  EXPECT_EQ(read.reader->poll(piece, [] {}), BodyStream::Poll::not_yet);
  EXPECT_EQ(rooms, 1) << "its reader's take and write wake it once";
  EXPECT_EQ(read.channel->offer(offered, room), Offer::taken);
  EXPECT_EQ(read.reader->next()->size(), 2 * MiB);
  EXPECT_EQ(read.reader->poll(piece, [] {}), BodyStream::Poll::not_yet);
  EXPECT_EQ(read.channel->counted_bytes(), 0u);
  // Holding nothing, one piece passes the share.
  EXPECT_EQ(read.channel->try_reserve(6 * MiB, 6 * MiB), 6 * MiB);
  read.channel->made(0);

  // Seven more unread streams fill the key's half: the key's other streams wait for it.
  for (int i = 0; i < 7; ++i) streams.push_back(unread());
  EXPECT_EQ(ledger.held_by("key 1"), 32 * MiB);
  int granted = 0;
  EXPECT_EQ(read.channel->reserve(64 << 10, 8 * MiB, [&] { ++granted; }).outcome, Offer::full);
  EXPECT_EQ(ledger.waiting(), 1u);
  streams.pop_back();  // one's client goes
  EXPECT_EQ(granted, 1);
  taken = read.channel->reserve(64 << 10, 8 * MiB, room);
  EXPECT_EQ(taken.outcome, Offer::taken);
  EXPECT_GE(taken.bytes, 64u << 10);
}

// A push larger than the stream's share goes in pieces of the share, each as the reader makes
// room: the reader gets the same bytes, and the body never holds more than a piece beyond what
// its reader has.
TEST(BodyChannel, APushLargerThanTheShareGoesInPieces) {
  constexpr std::uint64_t MiB = 1 << 20;
  UnreadAnswers ledger(16 * MiB);
  ASSERT_EQ(ledger.stream_share(), MiB);
  BodyChannel channel(8, ledger.open(kStreamKey));
  auto reader = channel.reader();
  std::string large(5 * MiB / 2, 'a');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('b' + i % 20);
  auto pushed = std::async(std::launch::async, [&] {
    const bool taken = channel.push(large);
    channel.close();
    return taken;
  });
  std::string read;
  std::vector<std::size_t> pieces;
  while (auto piece = reader->next()) {
    EXPECT_LE(channel.counted_bytes(), 2 * MiB);
    pieces.push_back(piece->size());
    read += *piece;
  }
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(pieces, (std::vector<std::size_t>{MiB, MiB, MiB / 2}));
  EXPECT_EQ(read, large);
  EXPECT_EQ(ledger.held(), 0u);
}

// A push past the half with a chunk queued waits for the reader: for its take, and for the
// piece to be written.
TEST(BodyChannel, APushWaitsForTheReaderWhenTheLedgerIsFull) {
  UnreadAnswers ledger(100);
  auto mine = ledger.open(kStreamKey);  // not alone among its key's holds
  ASSERT_TRUE(mine->hold(1));
  BodyChannel channel(8, ledger.open(kStreamKey));
  auto reader = channel.reader();
  ASSERT_TRUE(channel.push(std::string(45, 'a')));
  auto blocked = std::async(std::launch::async, [&] { return channel.push(std::string(10, 'b')); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(ledger.held_by("key 1"), 46u);
  EXPECT_EQ(reader->next()->size(), 45u);
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  std::string piece;
  EXPECT_EQ(reader->poll(piece, [] {}), BodyStream::Poll::not_yet);  // written
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(ledger.held_by("key 1"), 11u);
}

// A push into an empty queue that finds no room on the ledger waits for it, holding its
// thread as it does for the reader, and goes on once another answer is taken.
TEST(BodyChannel, APushWaitsForTheLedgerWhenTheQueueIsEmpty) {
  UnreadAnswers ledger(100);
  auto mine = ledger.open(kStreamKey);
  ASSERT_TRUE(mine->hold(45));
  BodyChannel channel(8, ledger.open(kStreamKey));
  auto reader = channel.reader();
  auto blocked = std::async(std::launch::async, [&] { return channel.push(std::string(10, 'b')); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(channel.counted_bytes(), 0u);
  mine.reset();
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(ledger.held_by("key 1"), 10u);
  EXPECT_EQ(reader->next()->size(), 10u);
}

// The ledger's grants are made once the channel's lock is let go: a reader whose written piece
// gives back the room its own producer waits for wakes it, and the producer, called at once,
// offers again into the same channel.
TEST(BodyChannel, AGrantMayComeBackToItsOwnChannel) {
  UnreadAnswers ledger(100);
  auto mine = ledger.open(kStreamKey);
  ASSERT_TRUE(mine->hold(20));
  BodyChannel channel(8, ledger.open(kStreamKey));
  auto reader = channel.reader();
  ASSERT_TRUE(channel.push(std::string(25, 'a')));
  std::string piece;
  ASSERT_EQ(reader->poll(piece, [] {}), BodyStream::Poll::piece);  // 25 being written
  std::string next(10, 'b');
  std::function<void()> again;
  int offers = 0;
  again = [&] {
    ++offers;
    EXPECT_EQ(channel.offer(next, again), BodyChannel::Offer::taken);
  };
  ASSERT_EQ(channel.offer(next, again), BodyChannel::Offer::full);  // 20 + 25 + 10 > 50
  auto polled = std::async(std::launch::async, [&] { return reader->poll(piece, [] {}); });
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  EXPECT_EQ(polled.get(), BodyStream::Poll::not_yet);
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(channel.queued_bytes(), 10u);
  EXPECT_EQ(ledger.held_by("key 1"), 30u);
}

// A reader that goes while its producer waits for the ledger wakes the producer once (it then
// learns of the end) and leaves no wait behind.
TEST(BodyChannel, AReaderGoneWhileTheProducerWaitsForTheLedgerWakesIt) {
  UnreadAnswers ledger(100);
  auto mine = ledger.open(kStreamKey);
  ASSERT_TRUE(mine->hold(50));
  for (const bool drop : {false, true}) {
    BodyChannel channel(8, ledger.open(kStreamKey));
    auto reader = channel.reader();
    int rooms = 0;
    ASSERT_EQ(channel.reserve(10, 10, [&] { ++rooms; }).outcome, BodyChannel::Offer::full);
    ASSERT_EQ(ledger.waiting(), 1u);
    if (drop) {
      reader.reset();
    } else {
      reader->abandon();
    }
    EXPECT_EQ(rooms, 1);
    EXPECT_EQ(ledger.waiting(), 0u);
    std::string chunk(1, 'x');
    EXPECT_EQ(channel.offer(chunk, [&] { ++rooms; }), BodyChannel::Offer::refused);
    mine->hold(0);
    mine->hold(50);
    EXPECT_EQ(rooms, 1);
  }
  EXPECT_EQ(ledger.held(), 50u);
}

// However the body ends, the hold gives back what the queue held.
TEST(BodyChannel, TheLedgerHoldsNothingOnceTheBodyHasEnded) {
  UnreadAnswers ledger(1000);
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<BodyChannel>&,
                                                              std::shared_ptr<BodyStream>&)>>>
      ends = {
          {"the reader takes everything",
           [](auto& channel, auto& reader) {
             channel->close();
             while (reader->next()) {
             }
           }},
          {"the reader abandons the body", [](auto&, auto& reader) { reader->abandon(); }},
          {"the reader goes before the end", [](auto&, auto& reader) { reader.reset(); }},
          {"the channel is dropped, the reader takes what was queued",
           [](auto& channel, auto& reader) {
             channel.reset();
             while (reader->next()) {
             }
             EXPECT_TRUE(reader->broken());
           }},
          {"the channel is dropped, then the reader goes",
           [](auto& channel, auto& reader) {
             channel.reset();
             reader.reset();
           }},
      };
  for (const auto& [what, end] : ends) {
    auto channel = std::make_unique<BodyChannel>(8, ledger.open(kStreamKey));
    auto reader = channel->reader();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel->push(std::string(100, 'x')));
    EXPECT_EQ(ledger.held_by("key 1"), 300u) << what;
    EXPECT_EQ(ledger.held(), 300u) << what;
    end(channel, reader);
    EXPECT_EQ(ledger.held_by("key 1"), 0u) << what;
    EXPECT_EQ(ledger.held(), 0u) << what;
  }
}

}  // namespace
}  // namespace halvex::server
