// BodyChannel: bounded, fails once the client is gone, wakes a reader that polls.
#include "server/body_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace halvex::server
