// The HTTP/1.1 parser's body: its buffer grows with the bytes received, never by the declared
// length, and a body its route does not keep is counted and dropped.
#include <gtest/gtest.h>

#include <string>

#include "server/detail/request_parser.hpp"

namespace halvex::server::detail {
namespace {

// Feeds `bytes` to `parser` through a buffer, as a connection does.
void feed(RequestParser& parser, const std::string& bytes) {
  boost::beast::flat_buffer buffer;
  auto dst = buffer.prepare(bytes.size());
  std::memcpy(dst.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
  boost::beast::error_code ec;
  feed_request(parser, buffer, ec);
  ASSERT_FALSE(ec) << ec.message();
  parser.eager(true);
  if (buffer.size() == 0 || parser.is_done()) return;
  feed_request(parser, buffer, ec);
  ASSERT_FALSE(ec) << ec.message();
}

TEST(ReceivedBody, GrowsWithTheBytesReceivedNotTheDeclaredLength) {
  RequestParser parser(64 * 1024);
  parser.body_limit(boost::none);
  feed(parser, "POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: 20000000000\r\n\r\n0123456789");
  const auto& body = parser.get().body();
  EXPECT_EQ(body.bytes, "0123456789");
  EXPECT_EQ(body.declared, 20000000000u);
  EXPECT_LE(body.bytes.capacity(), 64u * 1024) << "only the first step is reserved";

  // A body fed piece by piece holds at most twice what came, and exactly its length at the end.
  RequestParser whole(64 * 1024);
  whole.body_limit(boost::none);
  const std::size_t length = 3'000'000;
  feed(whole,
       "POST /x HTTP/1.1\r\nhost: h\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n");
  std::size_t sent = 0;
  while (sent < length) {
    const std::size_t n = std::min<std::size_t>(100'000, length - sent);
    feed(whole, std::string(n, 'b'));
    sent += n;
    EXPECT_LE(whole.get().body().bytes.capacity(), std::max<std::size_t>(2 * sent, 64 * 1024));
  }
  EXPECT_TRUE(whole.is_done());
  EXPECT_EQ(whole.get().body().bytes.size(), length);
  EXPECT_EQ(whole.get().body().bytes.capacity(), length) << "never past the declared length";
}

TEST(ReceivedBody, ABodyNotKeptIsCountedAndDropped) {
  for (const bool chunked : {false, true}) {
    RequestParser parser(64 * 1024);
    parser.body_limit(boost::none);
    feed(parser, chunked
                     ? "GET /health HTTP/1.1\r\nhost: h\r\ntransfer-encoding: chunked\r\n\r\n"
                     : "GET /health HTTP/1.1\r\nhost: h\r\ncontent-length: 20000000000\r\n\r\n");
    parser.get().body().keep = false;
    feed(parser, chunked ? "fffffffff\r\n" + std::string(5000, 'x') : std::string(5000, 'x'));
    EXPECT_EQ(parser.get().body().received, 5000u) << chunked;
    EXPECT_TRUE(parser.get().body().bytes.empty()) << chunked;
    EXPECT_LE(parser.get().body().bytes.capacity(), 15u) << chunked;
  }
}

}  // namespace
}  // namespace halvex::server::detail
