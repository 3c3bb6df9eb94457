// HttpClient against a stand-in server: whole answers, error statuses, streamed pieces and
// stopping a stream from either callback.
#include "http_client/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/http_client/stub_http_server.hpp"

namespace halvex::http_client {
namespace {

using testing::StubHttpServer;
using testing::StubReply;
using testing::StubRequest;

// Runs HttpClient against a local stub server that each test scripts with a lambda. Whole requests
// go through send and are judged by the state, status, and body or error of the answer; streamed
// ones go through stream, where callbacks collect the pieces and may end the transfer. This helper
// supplies the shared request, with a small body and a 1 MiB limit (1 << 20 bytes) that none of
// the replies come near.
HttpRequest post_to(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.body = "{}";
  r.max_body_bytes = 1 << 20;
  return r;
}

TEST(HttpClient, WholeAnswersAndErrorStatuses) {
  struct Case {
    int status;
    bool error_status_fails;
    HttpAnswer::State state;
    std::string body_or_error;
  };
  // The two 401 rows differ only in the flag: with it set, the status becomes a send failure with
  // an error text; without it, the same reply is an ordinary answer with its body.
  const Case cases[] = {
      {200, true, HttpAnswer::State::Received, "hello"},
      {201, true, HttpAnswer::State::Received, "hello"},
      {401, true, HttpAnswer::State::SendFailed, "http status: 401"},
      {401, false, HttpAnswer::State::Received, "hello"},
      {503, true, HttpAnswer::State::SendFailed, "http status: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The lambda refers to `c`, so the server must not outlive this pass of the loop.
    StubHttpServer server([&](const StubRequest&, std::size_t) {
      return StubReply{.status = c.status, .body = "hello"};
    });
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    HttpRequest request = post_to(server.url("/x"));
    request.error_status_fails = c.error_status_fails;
    const HttpAnswer answer = client->send(request);
    EXPECT_EQ(answer.state, c.state);
    // The status is filled in even when the answer counts as failed, so callers can still tell 401
    // from 503.
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.state == HttpAnswer::State::Received ? answer.body : answer.error,
              c.body_or_error);
  }
}

TEST(HttpClient, RefusesOtherSchemesAndHeaderBreaks) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  HttpRequest file = post_to("file:///etc/passwd");
  EXPECT_EQ(client->send(file).state, HttpAnswer::State::SendFailed);
  HttpRequest broken = post_to("http://127.0.0.1:1/");
  broken.headers.push_back("X: a\r\nY: b");
  // Comparing the exact text shows that the header was the reason, since a failed connection to
  // port 1 would also give an error.
  EXPECT_EQ(client->send(broken).error, "a request header holds a line break");
}

TEST(HttpClient, StreamHandsOverEveryPieceInOrder) {
  StubHttpServer server([](const StubRequest&, std::size_t) {
    StubReply r;
    // The second event's closing blank line is split over two pieces, so the client must pass
    // bytes on untouched and leave finding event borders to the caller.
    r.pieces = {"data: a\n\n", "data: b\n", "\ndata: c\n\n"};
    r.gap = std::chrono::milliseconds(5);
    return r;
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  long seen_status = 0;
  std::string joined;
  StreamHandlers handlers;
  handlers.on_status = [&](long s) {
    seen_status = s;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    // The piece is a view, so its bytes are copied here rather than kept by reference.
    joined.append(piece);
    return true;
  };
  const StreamOutcome out = client->stream(post_to(server.url("/s")), handlers);
  EXPECT_TRUE(out.status_arrived);
  EXPECT_TRUE(out.completed);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(joined, "data: a\n\ndata: b\n\ndata: c\n\n");
}

TEST(HttpClient, StreamStopsWhenACallbackSaysSo) {
  StubHttpServer server([](const StubRequest&, std::size_t) {
    StubReply r;
    r.pieces = {"one", "two", "three"};
    r.gap = std::chrono::milliseconds(20);
    return r;
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  {
    std::vector<std::string> pieces;
    StreamHandlers handlers;
    handlers.on_data = [&](std::string_view piece) {
      pieces.emplace_back(piece);
      // Returning false on the first piece must end the stream at once; a further call would add a
      // second entry and fail the size check.
      return false;
    };
    const StreamOutcome out = client->stream(post_to(server.url("/s")), handlers);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.completed);
    // One call, whatever the pieces a loaded machine delivers together.
    ASSERT_EQ(pieces.size(), 1u);
    // Only the start is compared, because the first call may carry "onetwo" if pieces arrive
    // together.
    EXPECT_TRUE(pieces[0].starts_with("one")) << pieces[0];
  }
  {
    StreamHandlers handlers;
    handlers.on_status = [](long) { return false; };
    const StreamOutcome out = client->stream(post_to(server.url("/s")), handlers);
    // Refusing the status ends the stream, but the status had arrived by then, so both flags are
    // set.
    EXPECT_TRUE(out.status_arrived);
    EXPECT_TRUE(out.stopped);
  }
  {
    StreamHandlers handlers;
    // This one stops the stream without any data or status callback being set.
    handlers.keep_going = [] { return false; };
    const StreamOutcome out = client->stream(post_to(server.url("/s")), handlers);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.completed);
  }
}

TEST(HttpClient, StreamToAClosedPortFailsBeforeAnyStatus) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  const StreamOutcome out = client->stream(
      post_to("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/s"), {});
  // With nothing listening, the failure shows as an error text and no status, which sets it apart
  // from a server's error reply.
  EXPECT_FALSE(out.status_arrived);
  EXPECT_FALSE(out.error.empty());
}

}  // namespace
}  // namespace halvex::http_client
