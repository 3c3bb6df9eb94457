// The dashboard relays' outgoing calls, over the shared blocking HTTP client.
#include "server/routes/relay_client.hpp"

#include <algorithm>

#include "llm/http_post.hpp"

namespace halvex::server {

RelayAnswer relay_post_json(const std::string& url, const std::string& json_body,
                            const std::vector<std::string>& headers) {
  RelayAnswer out;
  auto client = llm::HttpPoster::create();
  if (!client) {
    out.failed = true;
    out.error = client.error().message;
    return out;
  }
  llm::HttpPost request;
  request.url = url;
  request.headers = headers;
  request.headers.emplace_back("Content-Type: application/json; charset=utf-8");
  request.body = json_body;
  request.timeout = kRelayTimeout;
  request.connect_timeout = kRelayConnectTimeout;
  request.max_body_bytes = kRelayMaxBody;
  llm::HttpAnswer answer = client->post(request);
  using State = llm::HttpAnswer::State;
  if (answer.state == State::SendFailed) {
    out.failed = true;
    out.error = std::move(answer.error);
    return out;
  }
  out.status = answer.status;
  out.body = answer.state == State::Received ? std::move(answer.body) : std::string("{}");
  return out;
}

std::optional<std::string> relay_post_stream(
    const std::string& url, const std::string& json_body,
    const std::function<bool(std::string_view)>& on_piece) {
  auto client = llm::HttpPoster::create();
  if (!client) return client.error().message;
  llm::HttpPost request;
  request.url = url;
  request.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  request.body = json_body;
  request.timeout = kChatRelayTimeout;
  request.connect_timeout = kRelayConnectTimeout;
  request.idle_timeout = kChatRelayIdle;
  request.text_body = false;
  request.on_body_piece = [&](std::string_view data) {
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      if (!on_piece(data.substr(at, std::min(kPiece, data.size() - at)))) return false;
    }
    return true;
  };
  llm::HttpAnswer answer = client->post(request);
  if (answer.state == llm::HttpAnswer::State::Received) return std::nullopt;
  return std::move(answer.error);
}

}  // namespace halvex::server
