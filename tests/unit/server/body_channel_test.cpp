// BodyChannel: bounded, fails once the client is gone.
#include "server/body_channel.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvex::server
