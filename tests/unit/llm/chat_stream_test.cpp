// stream_chat_answer against a stand-in provider that answers past the 10 MiB an answer is read
// to: the text kept and sent stops there on a character boundary, the call ends without
// "[DONE]", and what the call keeps is asked for before it grows.
#include "llm/chat_stream.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "unit/http_client/stub_http_server.hpp"

namespace halvex::llm {
namespace {

using http_client::testing::StubHttpServer;
using http_client::testing::StubReply;
using http_client::testing::StubRequest;

std::string delta_event(const std::string& text) {
  boost::json::object delta{{"content", text}};
  boost::json::object choice{{"delta", delta}};
  boost::json::object top{{"choices", boost::json::array{choice}}};
  return "data: " + boost::json::serialize(top) + "\n\n";
}

struct StreamRun {
  StreamedAnswer streamed;
  std::string sent;  // the messages pushed, joined
  bool done = false;
  std::vector<std::size_t> kept;  // what `keep` was asked for, in order
};

StreamRun stream_from(std::vector<std::string> pieces) {
  StubHttpServer server([&](const StubRequest&, std::size_t) {
    StubReply reply;
    reply.content_type = "text/event-stream";
    reply.pieces = pieces;
    return reply;
  });
  StreamRun run;
  run.streamed = stream_chat_answer(
      ChatEndpoint{server.url("/v1/chat/completions"), "m"}, std::nullopt, {{"user", "q"}}, "c1",
      [](std::optional<std::string> error) { EXPECT_FALSE(error) << *error; },
      [&](std::string chunk) {
        if (chunk == "data: [DONE]\n\n") {
          run.done = true;
        } else {
          auto v = boost::json::parse(std::string_view(chunk).substr(6));
          run.sent += v.as_object().at("message").as_string();
        }
        return true;
      },
      [] { return true; },
      [&](std::size_t bytes) {
        run.kept.push_back(bytes);
        return true;
      });
  return run;
}

TEST(StreamChatAnswer, AnswerPastTheLimitIsCutWhereItsCharacterEnds) {
  // Three-byte characters: the limit falls inside one.
  const std::string word(3 * 1024, 'a');
  const std::string wide = "\xe2\x82\xac";  // a three-byte character
  std::string piece;
  for (int i = 0; i < 1000; ++i) piece += wide;
  struct Case {
    const char* name;
    std::string text;  // each event's text
    std::size_t events;
  };
  const Case cases[] = {
      {"ascii", word, (kMaxLlmAnswerBytes / word.size()) * 2},
      {"three-byte characters", piece, (kMaxLlmAnswerBytes / piece.size()) * 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces(c.events, delta_event(c.text));
    pieces.push_back("data: [DONE]\n\n");
    const StreamRun run = stream_from(std::move(pieces));
    EXPECT_TRUE(run.streamed.cut) << c.name;
    EXPECT_FALSE(run.streamed.client_gone) << c.name;
    EXPECT_FALSE(run.done) << c.name;
    EXPECT_LE(run.streamed.answer.size(), kMaxLlmAnswerBytes) << c.name;
    EXPECT_GT(run.streamed.answer.size(), kMaxLlmAnswerBytes - 4) << c.name;
    EXPECT_TRUE(common::is_valid_utf8(run.streamed.answer)) << c.name;
    EXPECT_EQ(run.sent, run.streamed.answer) << c.name;
    // What the call keeps was asked for before it grew: its text's room (at most the limit)
    // and an event not ended yet (at most what is left of the limit, and a little).
    ASSERT_FALSE(run.kept.empty());
    EXPECT_GE(run.kept.back(), run.streamed.answer.size()) << c.name;
    for (std::size_t k : run.kept) EXPECT_LE(k, 2 * kMaxLlmAnswerBytes + kStreamEventSlack);
  }
}

TEST(StreamChatAnswer, EventThatNeverEndsEndsTheCall) {
  // One event whose text goes on without the empty line that would end it.
  std::vector<std::string> pieces{"data: {\"choices\":[{\"delta\":{\"content\":\""};
  pieces.resize(1 + (kMaxLlmAnswerBytes + kStreamEventSlack) / 65536 + 8, std::string(65536, 'b'));
  const StreamRun run = stream_from(std::move(pieces));
  EXPECT_TRUE(run.streamed.cut);
  EXPECT_TRUE(run.streamed.answer.empty());
  EXPECT_TRUE(run.sent.empty());
  for (std::size_t k : run.kept) EXPECT_LE(k, kMaxLlmAnswerBytes + kStreamEventSlack + 65536);
}

TEST(StreamChatAnswer, AnswerWithinTheLimitEndsWithDone) {
  const StreamRun run =
      stream_from({delta_event("red "), delta_event("shoes"), "data: [DONE]\n\n"});
  EXPECT_FALSE(run.streamed.cut);
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.streamed.answer, "red shoes");
  EXPECT_EQ(run.sent, "red shoes");
}

TEST(StreamChatAnswer, KeepRefusedEndsTheCallAsAGoneClient) {
  StubHttpServer server([&](const StubRequest&, std::size_t) {
    StubReply reply;
    reply.content_type = "text/event-stream";
    reply.pieces = {delta_event("red "), delta_event("shoes"), "data: [DONE]\n\n"};
    return reply;
  });
  int pushes = 0;
  const StreamedAnswer streamed = stream_chat_answer(
      ChatEndpoint{server.url("/v1/chat/completions"), "m"}, std::nullopt, {{"user", "q"}}, "c1",
      [](std::optional<std::string>) {},
      [&](std::string) {
        ++pushes;
        return true;
      },
      [] { return true; }, [](std::size_t) { return false; });
  EXPECT_TRUE(streamed.client_gone);
  EXPECT_EQ(pushes, 0);
  EXPECT_TRUE(streamed.answer.empty());
}

}  // namespace
}  // namespace halvex::llm
