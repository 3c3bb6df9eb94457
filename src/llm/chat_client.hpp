// The chat-completion client: messages, endpoint rules, the request body, one blocking call,
// and the extraction of a JSON object from a model's free-text reply.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace halvex::common {
class JsonWriter;
}

namespace halvex::llm {

// The provider's default chat-completions endpoint, for "openai/" model names without a URL.
inline constexpr std::string_view kDefaultChatEndpoint =
    "https://api.openai.com/v1/chat/completions";
// Whole chat-completion calls end after this long.
inline constexpr std::uint64_t kChatTimeoutMs = 30000;
// Answer bodies are read up to this many bytes.
inline constexpr std::size_t kMaxLlmAnswerBytes = 10 * 1024 * 1024;

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;

  // {"content": ..., "role": ...}
  boost::json::value to_json() const;
  bool operator==(const ChatMessage&) const = default;
};

// Writes `"messages":[{"content","role"}...]` into an open object.
void write_chat_messages(common::JsonWriter& w, const std::vector<ChatMessage>& messages);

struct ChatEndpoint {
  std::string url;
  std::string model_id;
};

// The model id is the name after its first "/" (the whole name without one). A given URL is
// the endpoint as it stands; "openai/" names default to kDefaultChatEndpoint; any other name
// without a URL fails (BadRequest) with
// "Model `{}` needs an endpoint URL (only openai/* models have a default).".
Result<ChatEndpoint> resolve_chat_endpoint(std::string_view model_name,
                                           const std::optional<std::string>& api_url);

// A conversation model's base URL as a chat-completions URL: kept when it ends with
// "/chat/completions", else "v1/chat/completions" or "/v1/chat/completions" appended.
std::optional<std::string> chat_completions_url(const std::optional<std::string>& url);

// Model ids that take `max_completion_tokens` and no temperature: "o" then a digit, or any id
// holding "gpt-5".
bool completion_token_model(std::string_view model_id);

// The compact JSON request body: max_completion_tokens or max_tokens, messages, model,
// temperature (a temperature that is not finite is written as null).
std::string chat_request_body(std::string_view model_id, const std::vector<ChatMessage>& messages,
                              std::optional<double> temperature,
                              std::optional<std::uint64_t> max_tokens);

struct ChatCall {
  std::string model_name;
  std::optional<std::string> api_url{};
  std::optional<std::string> api_key{};
  std::optional<double> temperature{};
  std::optional<std::uint64_t> max_tokens{};
  std::vector<ChatMessage> messages{};
};

// One blocking request and answer (up to kChatTimeoutMs; 10 s to connect). Errors are
// BadRequest with the call's message: "LLM request failed: {}", "Failed to read LLM
// response: {}", "LLM endpoint returned HTTP {}: {}", "Invalid LLM response: {}",
// "LLM response missing choices[0].message.content", or resolve_chat_endpoint's.
Result<std::string> chat_completion(const ChatCall& call);

// The reply text's JSON object: the trimmed text when it is one, else the slice from the
// first "{" to the last "}". Errors (BadRequest): "no JSON object in LLM output: {}",
// "could not parse JSON from LLM output: {}: {}".
Result<boost::json::object> parse_llm_json(std::string_view reply);

// The Authorization header line for a key ("Authorization: Bearer {}").
std::string bearer_header(std::string_view key);

}  // namespace halvex::llm
