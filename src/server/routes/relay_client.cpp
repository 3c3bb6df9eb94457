// The dashboard relays' outgoing calls, over the shared blocking HTTP client.
#include "server/routes/relay_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http_client/http_client.hpp"

namespace halvex::server {

// Sends the relays' POST calls, either waiting for the whole answer or passing the body on piece
// by piece. Each call creates its own client and reports failure in its return value. The
// streaming call sets only a connect timeout and leaves the other limits to the client, so these
// assertions stop the build if the limits declared in the header drift from the client's.
static_assert(kChatRelayIdle == http_client::kStreamIdleTimeout);
static_assert(kChatRelayTimeout == http_client::kStreamTotalTimeout);

RelayAnswer relay_post_json(const std::string& url, const std::string& json_body,
                            const std::vector<std::string>& headers) {
  RelayAnswer out;
  auto client = http_client::HttpClient::create();
  if (!client) {
    out.failed = true;
    out.error = client.error().message;
    return out;
  }
  http_client::HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.headers.emplace_back("Content-Type: application/json; charset=utf-8");
  request.body = json_body;
  request.timeout = kRelayTimeout;
  request.connect_timeout = kRelayConnectTimeout;
  request.max_body_bytes = kRelayMaxBody;
  http_client::HttpAnswer answer = client->send(request);
  using State = http_client::HttpAnswer::State;
  // Status and body keep their defaults here, 0 and empty, so callers must look at `failed` first.
  if (answer.state == State::SendFailed) {
    out.failed = true;
    out.error = std::move(answer.error);
    return out;
  }
  out.status = answer.status;
  // An answer that arrived but whose body is unusable is not a failure: it keeps its real status,
  // and "{}" still parses as JSON.
  out.body = answer.state == State::Received ? std::move(answer.body) : std::string("{}");
  return out;
}

std::optional<std::string> relay_post_stream(const std::string& url, const std::string& json_body,
                                             const std::function<bool(std::string_view)>& on_piece,
                                             std::function<bool()> keep_going) {
  auto client = http_client::HttpClient::create();
  if (!client) return client.error().message;
  http_client::HttpRequest request;
  request.url = url;
  request.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  request.body = json_body;
  request.connect_timeout = kRelayConnectTimeout;
  request.text_body = false;
  http_client::StreamHandlers handlers;
  handlers.on_status = [](long status) { return status < 400; };  // 4xx/5xx: a failed call
  handlers.on_data = [&](std::string_view data) {
    constexpr std::size_t kPiece = 4096;
    // 10000 bytes go out as 4096, 4096 and 1808. Cuts fall on byte counts, so a character or an
    // event may straddle two pieces.
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      if (!on_piece(data.substr(at, std::min(kPiece, data.size() - at)))) return false;
    }
    return true;
  };
  handlers.keep_going = std::move(keep_going);
  const http_client::StreamOutcome outcome = client->stream(request, handlers);
  if (outcome.completed) return std::nullopt;
  // Tested before the client's own text, so a call refused by on_status reports its status, such
  // as "http status: 503".
  if (outcome.status_arrived && outcome.status >= 400) {
    return fmt::format("http status: {}", outcome.status);
  }
  if (!outcome.error.empty()) return outcome.error;
  // Gives an early stop without an error text a message, since nullopt would read as a normal end.
  return std::string("the stream was stopped");
}

}  // namespace halvex::server
