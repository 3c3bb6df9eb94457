// request_embeddings: names and endpoints, the answer reader, and calls against a local
// stand-in server (request shape, attempts, limits, time-out).
#include "llm/embedding_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "unit/http_client/stub_http_server.hpp"

namespace halvex::llm {
namespace {

using http_client::testing::StubHttpServer;
using http_client::testing::StubReply;
using http_client::testing::StubRequest;

// The model name is fixed, and its first segment is cut before sending, so requests made with this
// config carry "team/model". Without a key the config holds nullopt, which is different from an
// empty key.
schema::EmbedModelConfig model_at(std::string url, std::optional<std::string> key = std::nullopt) {
  return schema::EmbedModelConfig{"org/team/model", std::move(url), std::move(key)};
}

// An answer body with one single-number vector per text: 1, 2, 3, ...
std::string counted_answer(std::size_t n) {
  std::string body = R"({"data":[)";
  for (std::size_t i = 0; i < n; ++i) {
    // The comma goes before every item but the first, so n = 2 gives two items with one comma and
    // n = 0 gives an empty array.
    if (i) body += ",";
    body += R"({"embedding":[)" + std::to_string(i + 1) + "]}";
  }
  return body + "]}";
}

TEST(EmbeddingEndpoint, ModelNamesAndEndpoints) {
  struct Case {
    std::string model_name;
    std::optional<std::string> url;
    std::string endpoint_or_error;
    std::string sent_name;
  };
  const std::string defaulted(kDefaultEmbeddingEndpoint);
  // The sent name loses everything up to the first slash only, so "org/team/model" keeps its
  // second slash and "plain" stays whole. The default endpoint depends on an exact lower-case
  // "openai/" prefix: "OpenAI/x" gets no endpoint, though its name is still shortened. A given
  // `url` wins over the default.
  const Case cases[] = {
      {"openai/text-embedding-3-small", std::nullopt, defaulted, "text-embedding-3-small"},
      {"openai/x", "http://local/e", "http://local/e", "x"},
      {"org/team/model", "http://local/e", "http://local/e", "team/model"},
      {"plain", "http://local/e", "http://local/e", "plain"},
      {"OpenAI/x", std::nullopt,
       "Embedding model `OpenAI/x` needs a `url` (only openai/* models have a default endpoint).",
       "x"},
      {"plain", std::nullopt,
       "Embedding model `plain` needs a `url` (only openai/* models have a default endpoint).",
       "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_name);
    auto endpoint = embedding_endpoint({c.model_name, c.url, std::nullopt});
    // One column holds either the endpoint or the error text, so a case that succeeds where it
    // should fail is caught by the same comparison.
    EXPECT_EQ(endpoint ? *endpoint : endpoint.error().message, c.endpoint_or_error);
    EXPECT_EQ(sent_model_name(c.model_name), c.sent_name);
  }
}

// The error is the text embedding_endpoint gives, without the "Embedding request failed: " prefix
// that marks a failed attempt.
TEST(EmbeddingEndpoint, MissingUrlFailsBeforeAnyRequest) {
  auto r = request_embeddings({"plain", std::nullopt, "sk"}, {"a"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      "Embedding model `plain` needs a `url` (only openai/* models have a default endpoint).");
}

TEST(EmbeddingAnswer, ReadsVectorsByPosition) {
  struct Case {
    std::string body;
    std::size_t expected;
    std::vector<Embedding> vectors;
  };
  // Elements that are not numbers become 0 and are not dropped, so a vector keeps its length:
  // [1,"a",null] has three entries. `index` is ignored and items are taken in array order.
  // Integers beyond float precision are rounded, as -9007199254740993 is to -9007199254740992. No
  // items for no inputs is a success.
  const Case cases[] = {
      {R"({"data":[{"embedding":[1,"a",null]}]})", 1, {{1.0f, 0.0f, 0.0f}}},
      {R"({"data":[{"embedding":[0.5,-2,true,[1],{"a":1}]}]})", 1, {{0.5f, -2.0f, 0, 0, 0}}},
      {R"({"data":[{"embedding":[]}]})", 1, {{}}},
      {R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[2]}],"model":"m"})",
       2,
       {{1.0f}, {2.0f}}},
      {R"({"data":[{"embedding":[0.1,18446744073709551615,-9007199254740993]}]})",
       1,
       {{0.1f, 18446744073709551615.0f, -9007199254740992.0f}}},
      {R"({"data":[]})", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_embedding_answer(c.body, c.expected);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.vectors);
  }
}

TEST(EmbeddingAnswer, RefusesMalformedAnswers) {
  struct Case {
    std::string body;
    std::size_t expected;
    std::string message;
  };
  // The checks go from the outside in: a `data` array must exist, its size must equal the number
  // of inputs, whether too few or too many came, and each item must be an object with an
  // `embedding` array. The string "1,2" is not split into numbers.
  const Case cases[] = {
      {R"([1])", 1, "Embedding response missing `data` array"},
      {R"({})", 1, "Embedding response missing `data` array"},
      {R"({"data":{"embedding":[1]}})", 1, "Embedding response missing `data` array"},
      {R"({"data":null})", 1, "Embedding response missing `data` array"},
      {R"({"data":[{"embedding":[1]},{"embedding":[2]}]})", 3,
       "Embedding response has 2 vectors for 3 inputs"},
      {R"({"data":[{"embedding":[1]}]})", 0, "Embedding response has 1 vectors for 0 inputs"},
      {R"({"data":[{"embedding":[1]},5]})", 2, "Embedding item missing `embedding`"},
      {R"({"data":[{"embedding":"1,2"}]})", 1, "Embedding item missing `embedding`"},
      {R"({"data":[{"vector":[1]}]})", 1, "Embedding item missing `embedding`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_embedding_answer(c.body, c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Not JSON, and JSON nested past the reader's depth limit.
  for (const std::string& body : {std::string("not json"), std::string(100000, '[')}) {
    // A hundred thousand open brackets must end in an ordinary parse error instead of exhausting
    // the stack.
    auto r = read_embedding_answer(body, 1);
    ASSERT_FALSE(r);
    // Only the prefix is compared, because what follows it is the parser's own wording.
    EXPECT_TRUE(r.error().message.starts_with("Invalid embedding response: ")) << r.error().message;
  }
}

TEST(RequestEmbeddings, SendsTheRequestShape) {
  // Two vectors, because the answer has to match the two texts sent below.
  StubHttpServer server([](const StubRequest&, std::size_t) {
    return StubReply{200, counted_answer(2)};
  });
  // The quote inside the second text must reach the server escaped, or the request body would not
  // be JSON.
  auto r = request_embeddings(model_at(server.url(), "sk-test-key"), {"first", "sec\"ond"},
                              std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<Embedding>{{1.0f}, {2.0f}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const StubRequest& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/embeddings");
  EXPECT_EQ(q.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(q.header("authorization"), "Bearer sk-test-key");
  // The comparison is byte for byte, so it also fixes the key order, `input` before `model`, and
  // the absence of spaces.
  EXPECT_EQ(q.body, R"({"input":["first","sec\"ond"],"model":"team/model"})");
}

TEST(RequestEmbeddings, AuthorizationOnlyWithAKey) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> header;
  };
  // An empty key is still a key: the header is sent with nothing after "Bearer ". Only nullopt
  // leaves the header out.
  const Case cases[] = {{std::nullopt, std::nullopt}, {"", "Bearer "}, {"k", "Bearer k"}};
  for (const auto& c : cases) {
    StubHttpServer server([](const StubRequest&, std::size_t) {
      return StubReply{200, counted_answer(1)};
    });
    ASSERT_TRUE(request_embeddings(model_at(server.url(), c.key), {"a"}, std::nullopt, 1));
    EXPECT_EQ(server.requests().at(0).header("authorization"), c.header);
  }
}

TEST(RequestEmbeddings, AttemptsAndTheirMessages) {
  struct Case {
    std::string name;
    std::vector<StubReply> replies;  // the last one repeats
    std::optional<std::uint64_t> attempts;
    std::size_t texts;
    std::string error;  // empty: success
    std::size_t requests;
  };
  // With no attempt count given, two attempts are made. An error status or a status such as 202 or
  // 204 uses up an attempt and leads to another, while a 200 with an unusable body ends the call
  // at once. Error statuses report "http status: N"; 202 and 204 report the status with the body.
  // An attempt count of 0 still makes one request.
  const Case cases[] = {
      {"500 then success", {{500, "oops"}, {200, counted_answer(1)}}, std::nullopt, 1, "", 2},
      {"401 twice",
       {{401, "denied"}},
       std::nullopt,
       1,
       "Embedding request failed: http status: 401",
       2},
      {"204 twice", {{204, ""}}, std::nullopt, 1, "Embedding endpoint returned HTTP 204: ", 2},
      {"202 with a body",
       {{202, "queued"}},
       std::nullopt,
       1,
       "Embedding endpoint returned HTTP 202: queued",
       2},
      {"503 with three attempts",
       {{503, ""}},
       3,
       1,
       "Embedding request failed: http status: 503",
       3},
      {"attempts 0 counts as 1",
       {{500, ""}},
       0,
       1,
       "Embedding request failed: http status: 500",
       1},
      {"the last failure is reported",
       {{202, "x"}, {429, ""}},
       std::nullopt,
       1,
       "Embedding request failed: http status: 429",
       2},
      {"wrong vector count is not retried",
       {{200, counted_answer(2)}},
       std::nullopt,
       3,
       "Embedding response has 2 vectors for 3 inputs",
       1},
      {"malformed answer is not retried",
       {{200, "{\"data\":"}},
       std::nullopt,
       1,
       "Invalid embedding response: ",
       1},
      {"missing data is not retried",
       {{200, "{}"}},
       std::nullopt,
       1,
       "Embedding response missing `data` array",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer server([&](const StubRequest&, std::size_t i) {
      // `i` numbers the requests this server has had, and the clamp repeats the last reply: with
      // {500, 200}, request 0 gets the 500 and each one after it the 200.
      return c.replies[std::min(i, c.replies.size() - 1)];
    });
    std::vector<std::string> texts(c.texts, "t");
    auto r =
        request_embeddings(model_at(server.url(), "sk-secret"), texts, std::nullopt, c.attempts);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      // A prefix check, because the malformed-answer case goes on with the parser's text.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      // The key travels in a request header and must not leak into a message that may be logged or
      // shown.
      EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos);
    }
    // The request count separates a retried failure from one that ended the call, which the
    // message alone cannot do.
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(RequestEmbeddings, ConnectionFailureIsARequestFailure) {
  // closed_port() supplies a port to which connecting fails, so the error arises before there is
  // an HTTP status.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(http_client::testing::closed_port()) + "/e";
  auto r = request_embeddings(model_at(url, "sk-secret"), {"a"}, 2000, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Embedding request failed: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos);
}

TEST(RequestEmbeddings, OnlyHttpSchemes) {
  // A `file:` URL must fail as a request and not be read from disk.
  auto r = request_embeddings(model_at("file:///etc/passwd"), {"a"}, 2000, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Embedding request failed: ")) << r.error().message;
}

TEST(RequestEmbeddings, KeyWithALineBreakIsNeverSent) {
  StubHttpServer server([](const StubRequest&, std::size_t) {
    return StubReply{200, counted_answer(1)};
  });
  // The line break would end the Authorization header and start a second header of the key's
  // choosing. The call has to fail before anything is sent, and the message must not quote the
  // key.
  auto r = request_embeddings(model_at(server.url(), "sk\r\nX-Injected: 1"), {"a"}, std::nullopt,
                              std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Embedding request failed: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("X-Injected"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST(RequestEmbeddings, TimeOutBoundsEachAttempt) {
  StubHttpServer server([](const StubRequest&, std::size_t) {
    // The delay is far longer than both attempts together, so no attempt can succeed by luck.
    return StubReply{200, counted_answer(1), std::chrono::milliseconds(3000)};
  });
  const auto start = std::chrono::steady_clock::now();
  // The 150 ms apply to each attempt. If one limit covered the whole call, it would end after
  // about 150 ms and miss the lower bound of 300.
  auto r = request_embeddings(model_at(server.url()), {"a"}, 150, 2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Embedding request failed: ")) << r.error().message;
  // Two attempts of 150 ms each, well short of the server's 3 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  // The bound lies below the server's delay, so a call that waited for the answer would fail here.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

TEST(RequestEmbeddings, AnswerBodyLimit) {
  const std::string answer = counted_answer(1);
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The limit is inclusive: a body of exactly kMaxEmbeddingAnswerBytes is read, and one more byte
  // is refused.
  for (const Case c :
       {Case{kMaxEmbeddingAnswerBytes, true}, Case{kMaxEmbeddingAnswerBytes + 1, false}}) {
    SCOPED_TRACE(c.size);
    // Trailing spaces are legal after a JSON value, so both bodies parse alike and size is the
    // only difference between them.
    std::string body = answer + std::string(c.size - answer.size(), ' ');
    StubHttpServer server([&](const StubRequest&, std::size_t) { return StubReply{200, body}; });
    auto r = request_embeddings(model_at(server.url()), {"a"}, std::nullopt, std::nullopt);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, std::vector<Embedding>{{1.0f}});
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("Failed to read embedding response: "))
          << r.error().message;
    }
    EXPECT_EQ(server.requests().size(), 1u);  // a read failure is not retried
  }
}

TEST(RequestEmbeddings, InvalidUtf8AnswerIsAReadFailure) {
  StubHttpServer server([](const StubRequest&, std::size_t) {
    // The byte 0xff cannot occur in UTF-8. The status is 202 on purpose: with a readable body that
    // would be retried and reported as "returned HTTP 202", so the test shows that the read
    // failure comes first.
    return StubReply{202, "bad \xff byte"};
  });
  auto r = request_embeddings(model_at(server.url()), {"a"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to read embedding response: answer body is not valid UTF-8");
  // One request although two attempts are the default, because a read failure ends the call.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace halvex::llm
