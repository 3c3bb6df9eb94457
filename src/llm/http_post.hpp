// HttpPoster: a blocking HTTP(S) client (POST, or GET) over one libcurl handle, reused by the
// attempts of one call. Its answer tells apart a call that failed before a usable status arrived
// from an answer whose body could not be read, because callers retry the first and not the second.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace halvex::llm {

struct HttpPost {
  std::string url;                   // http or https only
  std::vector<std::string> headers;  // "Name: value" lines, without line breaks
  std::string body;                  // POST only
  bool get = false;                  // GET without a body instead of POST
  // Bounds the whole exchange (connecting, sending, receiving), and the connect phase unless
  // connect_timeout is set.
  std::chrono::milliseconds timeout{30000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t max_body_bytes = 0;  // longer answers fail to read
  bool text_body = true;           // false: the body is bytes, not checked as UTF-8
  bool keep_headers = false;       // fill HttpAnswer::headers
  // Streaming: when set, each piece of a non-failure answer's body goes here instead of
  // HttpAnswer::body (no size limit, no UTF-8 check); returning false stops the transfer,
  // which then ends as a failed read.
  std::function<bool(std::string_view)> on_body_piece;
  // Fails the exchange after this long without a byte arriving (none: no such limit).
  std::optional<std::chrono::seconds> idle_timeout;
};

struct HttpAnswer {
  enum class State : std::uint8_t {
    // A final status outside 400..599 arrived and its body (valid UTF-8) was read whole.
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
  // arrival order; only with HttpPost::keep_headers.
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpPoster {
 public:
  // Fails when libcurl cannot set up a handle.
  static Result<HttpPoster> create();

  HttpPoster(HttpPoster&&) noexcept;
  HttpPoster& operator=(HttpPoster&&) noexcept;
  ~HttpPoster();

  // Sends one request and waits for its answer. HTTPS servers are verified against the
  // system's trusted roots; redirects are not followed (a 3xx is an answer like any other).
  // Not thread-safe: one caller at a time.
  HttpAnswer post(const HttpPost& request);

  struct Impl;

 private:
  explicit HttpPoster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvex::llm
