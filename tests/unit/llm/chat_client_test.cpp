// The chat-completion client: endpoint rules, model kinds, request bodies, JSON extraction and
// calls against a stand-in provider.
#include "llm/chat_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "common/json_write.hpp"
#include "llm/random_id.hpp"
#include "unit/http_client/stub_http_server.hpp"

namespace halvex::llm {
namespace {

using http_client::testing::StubHttpServer;
using http_client::testing::StubReply;
using http_client::testing::StubRequest;

// Pins the client's behaviour in two stages. Tables first call the helpers directly, with no
// network: choosing the endpoint, completing its URL, writing the request body and pulling an
// object out of a reply. Then chat_completion runs the whole path against a local stub, which
// shows the prefix stripped from the model name, the body and headers sent, and how the answer
// becomes text or an error. Several tables use one string for both outcomes, and the test picks
// the side to compare from the result.
TEST(ChatEndpoint, ModelNamesAndUrls) {
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::string url_or_error;
    std::string model_id;
  };
  const std::string def(kDefaultChatEndpoint);
  // The name is split at its first slash, so "a/b/c" gives "b/c", and an empty id after the slash
  // is accepted. A given URL wins over the default, and the provider prefix is matched with case.
  const Case cases[] = {
      {"openai/gpt-4o", std::nullopt, def, "gpt-4o"},
      {"openai/gpt-4o", "http://h/x", "http://h/x", "gpt-4o"},
      {"a/b/c", "http://h/x", "http://h/x", "b/c"},
      {"openai/", std::nullopt, def, ""},
      {"llama3", std::nullopt,
       "Model `llama3` needs an endpoint URL (only openai/* models have a default).", ""},
      {"OpenAI/gpt-4o", std::nullopt,
       "Model `OpenAI/gpt-4o` needs an endpoint URL (only openai/* models have a default).", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_chat_endpoint(c.name, c.url);
    EXPECT_EQ(r ? r->url : r.error().message, c.url_or_error);
    if (r) {
      EXPECT_EQ(r->model_id, c.model_id);
    }
  }
}

TEST(ChatEndpoint, ChatCompletionsUrl) {
  // An address already ending in the full path is kept; otherwise one trailing slash is dropped
  // and the path appended. No URL stays no URL, while an empty string is treated as a base.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/", "http://h/v1/chat/completions"},
      {"http://h/v1", "http://h/v1/v1/chat/completions"},
      {"http://h", "http://h/v1/chat/completions"},
      {"", "/v1/chat/completions"},
      {"chat/completions", "chat/completions/v1/chat/completions"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(chat_completions_url(in), out);
}

// Bodies are compared as exact text, so the alphabetical order of the members matters as well as
// their values.
TEST(ChatRequest, ModelKindsDecideTheLimitMembers) {
  const std::vector<ChatMessage> msgs = {{"system", "s"}, {"user", "q"}};
  struct Case {
    std::string id;
    std::optional<double> temperature;
    std::optional<std::uint64_t> limit;
    std::string body;
  };
  const std::string m =
      R"("messages":[{"content":"s","role":"system"},{"content":"q","role":"user"}])";
  // The first two ids switch the limit to max_completion_tokens and drop the temperature of 0.2.
  // "my-gpt-5-tune" loses it too, so that name counts even inside an id, while "omni" keeps its
  // temperature although it starts with "o". Infinity has no JSON number and is written as null.
  const Case cases[] = {
      {"o3-mini", 0.2, 500, R"({"max_completion_tokens":500,)" + m + R"(,"model":"o3-mini"})"},
      {"gpt-5-mini", 0.2, 500,
       R"({"max_completion_tokens":500,)" + m + R"(,"model":"gpt-5-mini"})"},
      {"my-gpt-5-tune", 0.2, std::nullopt, "{" + m + R"(,"model":"my-gpt-5-tune"})"},
      {"gpt-4o", 0.2, 500, R"({"max_tokens":500,)" + m + R"(,"model":"gpt-4o","temperature":0.2})"},
      {"omni", 0.0, std::nullopt, "{" + m + R"(,"model":"omni","temperature":0.0})"},
      {"o", std::nullopt, std::nullopt, "{" + m + R"(,"model":"o"})"},
      {"x", std::numeric_limits<double>::infinity(), std::nullopt,
       "{" + m + R"(,"model":"x","temperature":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(chat_request_body(c.id, msgs, c.temperature, c.limit), c.body);
  }
}

TEST(ParseLlmJson, ObjectsProseAndFailures) {
  struct Case {
    std::string reply;
    std::string object_or_error;
  };
  // The candidate runs from the first opening brace to the last closing one. With two objects it
  // is {"a":1} and {"b":2} including the words between, which does not parse, so neither object is
  // returned.
  const Case cases[] = {
      {"  {\"q\":\"a\"}\n", R"({"q":"a"})"},
      {"\xc2\xa0{\"q\":1}\xe3\x80\x80", R"({"q":1})"},
      {"Sure! {\"q\":\"a\"} hope this helps", R"({"q":"a"})"},
      {"[1,2]", "no JSON object in LLM output: [1,2]"},
      {"no json", "no JSON object in LLM output: no json"},
      {"} then {", "no JSON object in LLM output: } then {"},
      {"{\"a\":1} and {\"b\":2}", "could not parse JSON from LLM output: "},
      {"{not json}", "could not parse JSON from LLM output: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = parse_llm_json(c.reply);
    if (r) {
      EXPECT_EQ(common::write_json(boost::json::value(*r)), c.object_or_error);
    } else {
      // Only the fixed start is compared, because the parser's own text follows it. A parse
      // failure must also end with the complete reply.
      EXPECT_TRUE(r.error().message.starts_with(c.object_or_error)) << r.error().message;
      if (c.object_or_error.starts_with("could not")) {
        EXPECT_TRUE(r.error().message.ends_with(": " + c.reply)) << r.error().message;
      }
    }
  }
}

TEST(RandomId, ThirtyTwoLowerHexDigits) {
  const std::string a = random_id(), b = random_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ChatCompletion, RequestAndAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string reply_or_error;
  };
  // Spaces around the content are kept. A 201 is an error even though its body holds a usable
  // answer, so success status alone is not enough.
  const Case cases[] = {
      {200, R"({"choices":[{"message":{"content":" hi "}}]})", " hi "},
      {200, R"({"choices":[]})", "LLM response missing choices[0].message.content"},
      {200, R"({"choices":[{"message":{"content":null}}]})",
       "LLM response missing choices[0].message.content"},
      {200, "not json", "Invalid LLM response: "},
      {201, R"({"choices":[{"message":{"content":"x"}}]})",
       R"(LLM endpoint returned HTTP 201: {"choices":[{"message":{"content":"x"}}]})"},
      {401, "denied", "LLM request failed: http status: 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets its own server, so the request count below starts from zero and proves that
    // failures such as the 401 are not retried.
    StubHttpServer server([&](const StubRequest&, std::size_t) {
      return StubReply{.status = c.status, .body = c.body};
    });
    ChatCall call{.model_name = "openai/gpt-4o",
                  .api_url = server.url("/v1/chat/completions"),
                  .api_key = std::string(),
                  .temperature = std::nullopt,
                  .max_tokens = std::nullopt,
                  .messages = {{"user", "q"}}};
    auto r = chat_completion(call);
    const std::string got = r ? *r : r.error().message;
    EXPECT_TRUE(got.starts_with(c.reply_or_error)) << got;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer ");
    EXPECT_EQ(requests[0].header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"q","role":"user"}],"model":"gpt-4o"})");
  }
}

TEST(ChatCompletion, NoEndpointSendsNothing) {
  // With no URL and no provider prefix the call stops at endpoint resolution, and that error is
  // returned unchanged.
  auto r = chat_completion({.model_name = "llama3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Model `llama3` needs an endpoint URL (only openai/* models have a default).");
}

}  // namespace
}  // namespace halvex::llm
