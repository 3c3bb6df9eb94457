// chat_completion and its rules: endpoints, model kinds, the body, the answer's reading.
#include "llm/chat_client.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "http_client/http_client.hpp"
#include "llm/thread_http_client.hpp"

namespace halvex::llm {
namespace {

// Gives the helpers here one error kind: transport failures, bad statuses and unreadable answers
// are BadRequest just like a bad model name, so a caller can tell them apart only by the message
// text.
std::unexpected<Error> refuse(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

// Length of a Unicode white-space character at the start (or end) of `s`, 0 when none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  // Bytes are compared as unsigned because plain char may be signed, and then a byte such as 0xc2
  // would be negative and never equal the constant.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Two-byte forms: U+0085 is c2 85 and U+00A0 is c2 a0. The size test comes first in each
  // condition so that a cut-off sequence is not read past its end.
  if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3 && c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (s.size() >= 3 && c == 0xe2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (s.size() >= 3 && c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (s.size() >= 3 && c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Tries tails of one, two and three bytes. For a text ending in e3 80 80 (U+3000), the tails 80
// and 80 80 match nothing, since neither starts with a lead byte, and the third gives 3.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The white space must fill the whole tail: for " x" the two-byte tail starts with a space of
    // length 1, which is not 2, so the "x" stays.
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

// Returns a view into the caller's text, which must outlive it. Both loops end because each pass
// removes at least one byte and an empty view gives 0.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

boost::json::value ChatMessage::to_json() const {
  boost::json::object o;
  o["content"] = content;
  o["role"] = role;
  return o;
}

Result<ChatEndpoint> resolve_chat_endpoint(std::string_view model_name,
                                           const std::optional<std::string>& api_url) {
  // Only the first slash splits: "a/b/c" gives the id "b/c".
  const auto slash = model_name.find('/');
  std::string model_id(slash == std::string_view::npos ? model_name : model_name.substr(slash + 1));
  // Tested before the prefix, so a given URL also overrides the default for "openai/" names. It is
  // not passed through chat_completions_url, so it has to be the full endpoint already.
  if (api_url) return ChatEndpoint{*api_url, std::move(model_id)};
  if (model_name.starts_with("openai/")) {
    return ChatEndpoint{std::string(kDefaultChatEndpoint), std::move(model_id)};
  }
  return refuse(fmt::format(
      "Model `{}` needs an endpoint URL (only openai/* models have a default).", model_name));
}

std::optional<std::string> chat_completions_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  if (url->ends_with("/chat/completions")) return *url;
  if (url->ends_with("/")) return *url + "v1/chat/completions";
  return *url + "/v1/chat/completions";
}

bool completion_token_model(std::string_view id) {
  // Expects the id without its provider prefix: "o3-mini" matches, but "openai/o3-mini" does not,
  // as its second character is "p". The "gpt-5" test below matches anywhere in the id.
  if (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9') return true;
  return id.find("gpt-5") != std::string_view::npos;
}

std::string chat_request_body(std::string_view model_id, const std::vector<ChatMessage>& messages,
                              std::optional<double> temperature,
                              std::optional<std::uint64_t> max_tokens) {
  const bool completion_kind = completion_token_model(model_id);
  // A size estimate: 32 per message covers the 25 bytes of keys, quotes and punctuation around the
  // two strings. Bytes added by escaping are not counted.
  std::size_t reserve = 96 + model_id.size();
  for (const auto& m : messages) reserve += m.content.size() + m.role.size() + 32;
  common::JsonWriter w(common::JsonStyle::Compact, reserve);
  w.begin_object();
  // At most one of the two limits is written, and none without max_tokens. With either key the
  // members stay in alphabetical order.
  if (max_tokens && completion_kind) w.member_u64("max_completion_tokens", *max_tokens);
  if (max_tokens && !completion_kind) w.member_u64("max_tokens", *max_tokens);
  write_chat_messages(w, messages);
  w.member_string("model", model_id);
  if (temperature && !completion_kind) {
    // JSON has no form for NaN or infinity.
    if (std::isfinite(*temperature)) {
      w.member_f64("temperature", *temperature);
    } else {
      w.member_null("temperature");
    }
  }
  w.end_object();
  return w.take();
}

std::string bearer_header(std::string_view key) {
  return fmt::format("Authorization: Bearer {}", key);
}

// Resolves the endpoint first, so an unusable model name fails before a client is fetched or a
// request sent. There is one send and no retry.
Result<std::string> chat_completion(const ChatCall& call) {
  auto endpoint = resolve_chat_endpoint(call.model_name, call.api_url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  http_client::HttpRequest request;
  request.url = std::move(endpoint->url);
  request.body =
      chat_request_body(endpoint->model_id, call.messages, call.temperature, call.max_tokens);
  request.headers.emplace_back("Content-Type: application/json; charset=utf-8");
  if (call.api_key) request.headers.push_back(bearer_header(*call.api_key));
  request.timeout = std::chrono::milliseconds(kChatTimeoutMs);
  request.max_body_bytes = kMaxLlmAnswerBytes;

  auto client = thread_http_client();
  if (!client) return refuse(fmt::format("LLM request failed: {}", client.error().message));
  http_client::HttpAnswer answer = (*client)->send(request);
  switch (answer.state) {
    case http_client::HttpAnswer::State::SendFailed:
      return refuse(fmt::format("LLM request failed: {}", answer.error));
    case http_client::HttpAnswer::State::ReadFailed:
      return refuse(fmt::format("Failed to read LLM response: {}", answer.error));
    case http_client::HttpAnswer::State::Received:
      break;
  }
  // Any status but 200 is an error, other 2xx codes included, and the message carries the whole
  // answer body.
  if (answer.status != 200) {
    return refuse(fmt::format("LLM endpoint returned HTTP {}: {}", answer.status, answer.body));
  }
  auto parsed = common::parse_json(answer.body);
  if (!parsed) return refuse(fmt::format("Invalid LLM response: {}", parsed.error().message));
  // Each step yields null when the one before it is null or has the wrong type, so every
  // unexpected shape ends at the single check below. With {"choices":[]}, `first` is null and the
  // rest follow; a null content fails the string test.
  const boost::json::object* top = parsed->if_object();
  const boost::json::value* choices = top ? top->if_contains("choices") : nullptr;
  const boost::json::array* list = choices ? choices->if_array() : nullptr;
  const boost::json::object* first = list && !list->empty() ? (*list)[0].if_object() : nullptr;
  const boost::json::value* message = first ? first->if_contains("message") : nullptr;
  const boost::json::object* message_obj = message ? message->if_object() : nullptr;
  const boost::json::value* content = message_obj ? message_obj->if_contains("content") : nullptr;
  if (!content || !content->is_string()) {
    return refuse("LLM response missing choices[0].message.content");
  }
  // Copied because `content` points into `parsed`, which is destroyed on return.
  return std::string(content->get_string());
}

Result<boost::json::object> parse_llm_json(std::string_view reply) {
  // A reply that parses but is no object goes on to the slice: [{"a":1}] still yields {"a":1}. A
  // parse error here is dropped, and only the slice's error is reported.
  if (auto whole = common::parse_json(trim_unicode(reply)); whole && whole->is_object()) {
    return std::move(whole->get_object());
  }
  // In `Sure: {"a":1} done` the braces are at 6 and 12, so the slice is 7 bytes long.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // For a reply such as "} {" the closing brace comes first, and the unsigned length below would
  // wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return refuse(fmt::format("no JSON object in LLM output: {}", reply));
  }
  auto slice = common::parse_json(reply.substr(open, close - open + 1));
  if (!slice) {
    return refuse(
        fmt::format("could not parse JSON from LLM output: {}: {}", slice.error().message, reply));
  }
  if (!slice->is_object()) {  // cannot happen: the slice starts with "{"
    return refuse(fmt::format("no JSON object in LLM output: {}", reply));
  }
  return std::move(slice->get_object());
}

// Keeps the member order of ChatMessage::to_json, content before role. An empty list still writes
// an empty array.
void write_chat_messages(common::JsonWriter& w, const std::vector<ChatMessage>& messages) {
  w.key("messages");
  w.begin_array();
  for (const auto& m : messages) {
    w.begin_object();
    w.member_string("content", m.content);
    w.member_string("role", m.role);
    w.end_object();
  }
  w.end_array();
}

}  // namespace halvex::llm
