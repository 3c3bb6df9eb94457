// The dashboard relays' outgoing calls to the maker's service: the one place where they use
// the HTTP client (HTTPS verified, bounded in time).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::server {

inline constexpr std::chrono::seconds kRelayConnectTimeout{10};
inline constexpr std::chrono::seconds kRelayTimeout{30};        // feedback and sharing
inline constexpr std::chrono::seconds kChatRelayIdle{60};       // chat: silence before giving up
inline constexpr std::chrono::seconds kChatRelayTimeout{600};   // chat: the whole stream
inline constexpr std::size_t kRelayMaxBody = 10 * 1024 * 1024;  // 10 MiB

struct RelayAnswer {
  bool failed = false;  // no usable answer (connection, TLS, time-out, status 400..599)
  std::string error;    // failed: the client's text ("http status: 503", ...)
  long status = 0;
  // The answer's body; "{}" when it could not be read, was longer than 10 MiB or not UTF-8.
  std::string body;
};

// POST of `json_body` ("application/json; charset=utf-8") with extra "Name: value" headers;
// waits for the whole answer. Blocks: run it on the blocking pool.
RelayAnswer relay_post_json(const std::string& url, const std::string& json_body,
                            const std::vector<std::string>& headers);

// POST of `json_body` asking for an event stream; each piece of the answer's body (at most
// 4096 bytes) goes to `on_piece`, which returns false to stop. nullopt when the body ended
// normally, else the failure's text (the call failed, or reading stopped early). `keep_going`,
// when set, is asked about once a second while no bytes come; false stops the call. Blocks.
std::optional<std::string> relay_post_stream(const std::string& url, const std::string& json_body,
                                             const std::function<bool(std::string_view)>& on_piece,
                                             std::function<bool()> keep_going = {});

}  // namespace halvex::server
