// BodyChannel: bounded, fails once the client is gone, wakes a reader that polls.
#include "server/body_channel.hpp"

#include <gtest/gtest.h>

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

// The queued chunks count on the ledger for their key: within the key's half and the bound
// (a stream alone passes neither), one chunk into an empty queue whatever the ledger holds,
// and the count of chunks still bounds the queue. The chunk at the front counts for its key
// only, never in the room of the other keys.
TEST(BodyChannel, QueuedBytesCountOnTheUnreadAnswerLedger) {
  UnreadAnswers ledger(100);
  auto other = ledger.open({"key 2", "bbbb", "/multi_search"});
  BodyChannel channel(3, ledger.open(kStreamKey));
  auto reader = channel.reader();
  using Offer = BodyChannel::Offer;
  int rooms = 0;
  std::optional<BodyChannel::Queued> at_full;
  enum class Do { offer, pop, other };
  struct Step {
    const char* what;
    Do act;
    std::size_t bytes;
    std::optional<Offer> offered;  // for an offer
    std::uint64_t held;            // by the stream's key after the step
    std::uint64_t in_all;          // in the bound, all keys together
    int rooms;                     // on_room calls so far
  };
  const Step steps[] = {
      {"an empty queue takes a chunk, for its key only", Do::offer, 40, Offer::taken, 40, 0, 0},
      {"past the key's half (40 + 20 > 50), alone or not", Do::offer, 20, Offer::full, 40, 0, 0},
      {"the reader takes a chunk: room is called, the hold shrinks", Do::pop, 0, {}, 0, 0, 1},
      {"the empty queue takes the chunk", Do::offer, 20, Offer::taken, 20, 0, 1},
      {"another key holds the whole bound beside the front chunk", Do::other, 100, {}, 20, 100, 1},
      {"another key holds most of the bound", Do::other, 90, {}, 20, 90, 1},
      {"past the bound (90 + 15 > 100)", Do::offer, 15, Offer::full, 20, 90, 1},
      {"the other key gives its room back", Do::other, 0, {}, 20, 0, 1},
      {"within both bounds", Do::offer, 15, Offer::taken, 35, 15, 1},
      {"within both bounds again", Do::offer, 10, Offer::taken, 45, 25, 1},
      {"at the count of chunks", Do::offer, 1, Offer::full, 45, 25, 1},
      {"the reader takes one: the next is at the front", Do::pop, 0, {}, 25, 10, 2},
      {"it takes another", Do::pop, 0, {}, 10, 0, 2},
      {"and the last", Do::pop, 0, {}, 0, 0, 2},
      {"the other key holds past the bound", Do::other, 200, {}, 0, 200, 2},
      {"an empty queue still takes one chunk", Do::offer, 60, Offer::taken, 60, 200, 2},
      {"but not a second", Do::offer, 1, Offer::full, 60, 200, 2},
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
      case Do::pop:
        EXPECT_TRUE(reader->next()) << step.what;
        break;
      case Do::other:
        EXPECT_TRUE(other->hold(step.bytes)) << step.what;
        break;
    }
    EXPECT_EQ(ledger.held_by("key 1"), step.held) << step.what;
    EXPECT_EQ(channel.queued_bytes(), step.held) << step.what;
    EXPECT_EQ(ledger.held(), step.in_all) << step.what;
    EXPECT_EQ(rooms, step.rooms) << step.what;
  }
}

// A push that finds no room on the ledger waits for the reader as it does for a full queue.
TEST(BodyChannel, APushWaitsForTheReaderWhenTheLedgerIsFull) {
  UnreadAnswers ledger(100);
  BodyChannel channel(8, ledger.open(kStreamKey));
  auto reader = channel.reader();
  ASSERT_TRUE(channel.push(std::string(45, 'a')));
  auto blocked = std::async(std::launch::async, [&] { return channel.push(std::string(10, 'b')); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(ledger.held_by("key 1"), 45u);
  EXPECT_EQ(reader->next()->size(), 45u);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(ledger.held_by("key 1"), 10u);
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
    EXPECT_EQ(ledger.held(), 200u) << what;  // the front chunk counts for its key only
    end(channel, reader);
    EXPECT_EQ(ledger.held_by("key 1"), 0u) << what;
    EXPECT_EQ(ledger.held(), 0u) << what;
  }
}

}  // namespace
}  // namespace halvex::server
