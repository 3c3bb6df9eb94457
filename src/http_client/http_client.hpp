// HttpClient: blocking outgoing HTTP(S) calls over one libcurl handle (GET or POST, whole or
// streamed answers), the one client for language models, embeddings and the maker's service.
// Its answer tells apart a call that failed before a usable status arrived from an answer
// whose body could not be read, because callers retry the first and not the second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace halvex::http_client {

// Connecting never takes longer than this unless a request says otherwise.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// A streamed answer ends after this long without a byte, or this long in all.
inline constexpr std::chrono::seconds kStreamIdleTimeout{60};
inline constexpr std::chrono::minutes kStreamTotalTimeout{10};

struct HttpRequest {
  std::string url;                   // http or https only
  std::vector<std::string> headers;  // "Name: value" lines, without line breaks
  std::string body;                  // POST only
  bool get = false;                  // GET without a body instead of POST
  // Bounds the whole exchange (connecting, sending, receiving) of send(); stream() uses the
  // stream bounds above instead.
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{kDefaultConnectTimeout};
  std::size_t max_body_bytes = 0;  // longer answers fail to read
  bool text_body = true;           // false: the body is bytes, not checked as UTF-8
  bool keep_headers = false;       // fill HttpAnswer::headers
  // 400..599 answers are failed calls ("http status: N") whose body is not read. When false,
  // every status is an answer and its body is read like any other.
  bool error_status_fails = true;
};

struct HttpAnswer {
  enum class State : std::uint8_t {
    // A final status arrived and its body (valid UTF-8 unless bytes were asked for) was read
    // whole.
    Received,
    // Connection, TLS, time-out before the status, or a status in 400..599 ("http status: N").
    SendFailed,
    // The status arrived but the body could not be read: read error, time-out, longer than
    // max_body_bytes, or not valid UTF-8.
    ReadFailed,
  };
  State state = State::SendFailed;
  long status = 0;
  std::string body;   // Received only
  std::string error;  // the failure's text; never holds request headers
  // The final answer's headers (names in lower case, values without surrounding blanks), in
  // arrival order; only with HttpRequest::keep_headers.
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a streamed call reports as it goes. Each callback runs on the calling thread.
struct StreamHandlers {
  // The final status has arrived; false stops the call there (its body is not read).
  std::function<bool(long status)> on_status;
  // The next piece of the body (at most 8192 bytes); false stops the call.
  std::function<bool(std::string_view piece)> on_data;
  // Polled about once a second while waiting for bytes; false stops the call.
  std::function<bool()> keep_going;
};

struct StreamOutcome {
  bool status_arrived = false;  // on_status was called
  long status = 0;
  bool stopped = false;    // a callback asked to stop
  bool completed = false;  // the body ended normally
  std::string error;       // why the call failed or the body broke off; empty when completed
};

class HttpClient {
 public:
  // Fails when libcurl cannot set up a handle.
  static Result<HttpClient> create();

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and waits for its whole answer. HTTPS servers are verified against the
  // system's trusted roots; redirects are not followed (a 3xx is an answer like any other).
  // Not thread-safe: one caller at a time.
  HttpAnswer send(const HttpRequest& request);

  // Sends one request and hands its body over piece by piece as it arrives. Every status is
  // an answer here (on_status decides). The call ends after kStreamIdleTimeout without a byte
  // or kStreamTotalTimeout in all.
  StreamOutcome stream(const HttpRequest& request, const StreamHandlers& handlers);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvex::http_client
