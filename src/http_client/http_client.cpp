// HttpClient over libcurl's easy interface.
//
// The header callback marks the moment a final status (>= 200) has arrived; a transfer error
// before it is a failed call, an error after it a failed body read. Bodies of 400..599
// answers are not read unless the request asks for them: those answers count as failed calls
// whatever follows. A streamed call hands each piece to its caller instead of keeping it.
#include "http_client/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/utf8.hpp"

namespace halvex::http_client {
namespace {

// Runs blocking HTTP transfers on one reusable libcurl handle and sorts their results. Both send()
// and stream() fill a Transfer on their stack and pass it to perform(), which sets the options
// that vary per request and runs the call. The callbacks record status, body and the reason for
// any abort in that Transfer, and the caller reads these flags together with libcurl's code. The
// flags matter because a deliberate abort also comes back from libcurl as an error. Global libcurl
// set-up happens once per process, before the first handle is made.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool failure_status(long status) { return status >= 400 && status <= 599; }

// What one perform() fills in through the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  bool error_status_fails = true;
  const StreamHandlers* stream = nullptr;  // streamed call: pieces go here
  // Set when a handler returned false, so that stream() does not report the resulting libcurl
  // error as a failure.
  bool stopped = false;
  bool keep_headers = false;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;  // a final status has arrived
  long status = 0;
  bool too_long = false;
  std::string body;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
};

// A status line starts a new head (after 1xx heads); "Name: value" lines are kept.
void keep_header_line(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // Dropping the earlier lines leaves only the last head's headers in the answer.
    t.headers.clear();
    return;
  }
  const auto colon = line.find(':');
  // Skips the blank line that ends a head, and lines with no name before the colon.
  if (colon == std::string_view::npos || colon == 0) return;
  std::string name(line.substr(0, colon));
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string_view value = line.substr(colon + 1);
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  t.headers.emplace_back(std::move(name), std::string(value));
}

// libcurl passes one header line per call, not null-terminated. Returning anything but `len`
// aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (t->keep_headers) keep_header_line(*t, line);
  // The blank line closes a head, so the status is settled only here, before any body byte reaches
  // on_body.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // 1xx heads are followed by another head
      t->headers_done = true;
      t->status = code;
      if (t->stream && t->stream->on_status && !t->stream->on_status(code)) {
        t->stopped = true;
        return 0;
      }
    }
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Streamed pieces are neither stored nor counted against max_body, and the status does not
  // matter here because on_status has already decided.
  if (t->stream) {
    if (t->stream->on_data && !t->stream->on_data(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (t->error_status_fails && failure_status(t->status)) return 0;  // not read: stops it
  // The inner min keeps the unsigned subtraction from wrapping. With max_body 100 and 90 bytes
  // held, a piece of 10 fits, while one of 11 sets too_long and ends the transfer.
  if (len > t->max_body - std::min(t->max_body, t->body.size())) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// Runs only while CURLOPT_NOPROGRESS is 0, which perform() sets for streamed calls. It lets a
// caller stop even when no bytes arrive.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stream && t->stream->keep_going && !t->stream->keep_going()) {
    t->stopped = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

bool has_line_break(std::string_view s) {
  // The explicit length 3 keeps the zero byte in the search set. A zero byte would cut the line
  // short at c_str(), and a CR or LF would split it into two headers.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

long clamp_ms(std::chrono::milliseconds ms) {
  // 0 would mean "no time-out" to libcurl.
  return static_cast<long>(std::clamp<std::int64_t>(ms.count(), 1, LONG_MAX));
}

}  // namespace

// Owns the handle and the error buffer. libcurl keeps the buffer's address, which stays valid when
// an HttpClient is moved because only the pointer to this heap object changes hands.
struct HttpClient::Impl {
  CURL* handle = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, because unique_ptr needs
// the full type to delete it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create() {
  global_init_once();
  auto impl = std::make_unique<Impl>();
  impl->handle = curl_easy_init();
  if (!impl->handle) return fail(ErrorKind::Internal, "cannot set up an HTTP client");
  // These options hold for the handle's whole life, since it is never reset; whatever differs
  // between requests is set in perform().
  CURL* h = impl->handle;
  // Keeps libcurl from using signals for time-outs, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is not ours
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  return HttpClient(std::move(impl));
}

namespace {

// One transfer with the request's method, headers and bounds; the caller reads `t`.
// Returns libcurl's code and fills `text` with its description.
CURLcode perform(CURL* h, char* errbuf, const HttpRequest& request, Transfer& t,
                 std::string& setup_error) {
  // Checked before the list is built, so this early return has nothing to free.
  for (const auto& line : request.headers) {
    if (has_line_break(line)) {
      setup_error = "a request header holds a line break";
      return CURLE_FAILED_INIT;
    }
  }
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // A name with nothing after the colon tells libcurl to leave out the header it would otherwise
  // add itself.
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (!headers) {
    setup_error = "cannot set up the request headers";
    return CURLE_FAILED_INIT;
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The method is chosen on every call because the handle still carries the previous request's
  // choice.
  if (request.get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so `request` must stay alive until curl_easy_perform
    // returns. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
  if (t.stream) {
    curl_easy_setopt(
        h, CURLOPT_TIMEOUT_MS,
        clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(kStreamTotalTimeout)));
    // Fewer than 1 byte per second for kStreamIdleTimeout (60 seconds) ends the call, which makes
    // this an idle limit.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStreamIdleTimeout.count()));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  } else {
    // The zeros and NOPROGRESS undo what an earlier stream() left on the same handle; otherwise
    // its idle limit would also cut off a slow send().
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(request.timeout));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl may return an error without writing any text, and a message from an earlier transfer
  // would then be taken for this one's.
  errbuf[0] = '\0';

  const CURLcode rc = curl_easy_perform(h);

  // The handle outlives both the header list and the caller's Transfer, so it must not keep
  // pointers to either.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  return rc;
}

}  // namespace

HttpAnswer HttpClient::send(const HttpRequest& request) {
  HttpAnswer answer;
  CURL* h = impl_->handle;
  Transfer t;
  t.handle = h;
  t.max_body = request.max_body_bytes;
  t.keep_headers = request.keep_headers;
  t.error_status_fails = request.error_status_fails;
  std::string setup_error;
  const CURLcode rc = perform(h, impl_->errbuf, request, t, setup_error);
  // `state` is still SendFailed and `status` 0 here, as nothing was sent.
  if (!setup_error.empty()) {
    answer.error = std::move(setup_error);
    return answer;
  }

  const std::string curl_text = impl_->errbuf[0] ? impl_->errbuf : curl_easy_strerror(rc);
  answer.status = t.status;
  answer.headers = std::move(t.headers);
  if (!t.headers_done) {
    answer.error = rc != CURLE_OK ? curl_text : "the server sent no answer status";
    return answer;
  }
  // Tested before `rc`, because on_body refuses such a body and libcurl then reports a write error
  // that would hide the status.
  if (request.error_status_fails && failure_status(t.status)) {
    answer.error = fmt::format("http status: {}", t.status);
    return answer;
  }
  // A usable status has arrived, so each return from here on is a failed read until the state
  // becomes Received at the end.
  answer.state = HttpAnswer::State::ReadFailed;
  // Also tested before `rc`, which would only say that writing failed.
  if (t.too_long) {
    answer.error = fmt::format("answer body is longer than {} bytes", request.max_body_bytes);
    return answer;
  }
  if (rc != CURLE_OK) {
    answer.error = curl_text;
    return answer;
  }
  if (request.text_body && !t.on_piece && !common::is_valid_utf8(t.body)) {
    answer.error = "answer body is not valid UTF-8";
    return answer;
  }
  answer.state = HttpAnswer::State::Received;
  answer.body = std::move(t.body);
  return answer;
}

// Uses the request's URL, headers, method, body and connect time-out; its size limit, total
// time-out, UTF-8 check and error-status setting play no part.
StreamOutcome HttpClient::stream(const HttpRequest& request, const StreamHandlers& handlers) {
  StreamOutcome out;
  CURL* h = impl_->handle;
  Transfer t;
  t.handle = h;
  t.stream = &handlers;
  std::string setup_error;
  const CURLcode rc = perform(h, impl_->errbuf, request, t, setup_error);
  if (!setup_error.empty()) {
    out.error = std::move(setup_error);
    return out;
  }
  out.status_arrived = t.headers_done;
  out.status = t.status;
  out.stopped = t.stopped;
  // A normal end sets `completed`, a stop by a handler sets only `stopped`, and anything else
  // fills `error`.
  if (rc == CURLE_OK) {
    out.completed = true;
  } else if (!t.stopped) {
    out.error = impl_->errbuf[0] ? impl_->errbuf : curl_easy_strerror(rc);
  }
  // Even a transfer libcurl calls successful does not count as completed without a final status.
  if (!t.headers_done && out.error.empty() && !t.stopped) {
    out.error = "the server sent no answer status";
    out.completed = false;
  }
  return out;
}

}  // namespace halvex::http_client
