// Plain HTTP request and response records shared by the router, the middleware and handlers.
//
// Route handlers see only these types: no Asio or Beast types cross this header.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvex::server {

// Header list in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value of the header, or nullptr.
  const std::string* find(std::string_view name) const;
  // Replaces every value of the header with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool iequals(std::string_view a, std::string_view b);

// The client's socket address.
struct PeerAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // first 4 used for IPv4
  std::uint16_t port = 0;

  static PeerAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  // "1.2.3.4:80" or "[::1]:80"
  std::string to_string() const;
  std::string ip_string() const;
};

class QueuedBodyHold;

// One request as the middleware and handlers see it.
struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // target before '?', "/" when empty
  std::string query;   // target after '?', without it
  int version = 11;    // 10, 11 or 20
  Headers headers;
  std::string body;
  std::optional<PeerAddress> peer;

  // Set by the connection when the client goes (the connection closes, or on HTTP/2 the
  // stream is reset) before its answer; null when nothing watches. Work queued for the
  // request that has not started is dropped once it is set.
  std::shared_ptr<std::atomic<bool>> gone;
  bool client_gone() const { return gone && gone->load(std::memory_order_acquire); }

  // Set when the connection dropped an earlier answer to this request, made while its client
  // was not reading, and runs the handler again: what counts a request once (the search's
  // analytics) does not count it again.
  bool remade = false;

  // The body's share of the queued-body budget (server/queued_bodies.hpp), from its head until
  // its handler answers, in place or in the pool job that took it; null for a request without
  // body.
  std::shared_ptr<QueuedBodyHold> queued_body;

  // Set by the request-context layer; 0 before.
  std::uint64_t request_id = 0;
  // Raw (still percent-encoded) values of the route's parameters, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;

  // Raw text of a path parameter, or nullptr.
  const std::string* param(std::string_view name) const;

  // Typed per-request extensions, one value per type (for example the resolved API key).
  template <class T>
  void set_extension(T value) {
    extensions_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  const T* extension() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Splits `target` into path and query.
  void set_target(std::string target_text);

 private:
  std::unordered_map<std::type_index, std::any> extensions_;
};

// A response body produced piece by piece: HTTP/1.1 sends it with chunked transfer coding and
// HTTP/2 as DATA frames as the pieces come, so its size is never held in memory at once.
class BodyStream {
 public:
  enum class Poll { piece, not_yet, end };

  virtual ~BodyStream() = default;
  // The next piece, waiting until it is ready; nullopt at the end. One thread at a time.
  // Destroying the stream before the end abandons the rest.
  virtual std::optional<std::string> next() = 0;
  // The next piece without waiting: `piece` is set, or nothing is ready yet and `wake` is then
  // called once, from any thread, when something is. The default reads next(), so a stream
  // that may wait overrides it.
  virtual Poll poll(std::string& piece, std::move_only_function<void()> wake) {
    (void)wake;
    auto got = next();
    if (!got) return Poll::end;
    piece = std::move(*got);
    return Poll::piece;
  }
  // True when next() may wait on something outside (a provider): the connection then waits
  // for it off its worker and watches for the client leaving meanwhile.
  virtual bool may_wait() const { return false; }
  // The client has gone: a waiting next() returns nullopt and the producer learns of it. Any
  // thread.
  virtual void abandon() {}
  // After the end: the producer stopped without finishing the body, so the response is cut off
  // as failed (no last chunk; a reset HTTP/2 stream) rather than ended.
  virtual bool broken() const { return false; }
};

class PendingResponse;

// One complete response.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is `body` followed by the stream's pieces (no content-length).
  std::shared_ptr<BodyStream> stream;
  // When set, this response only says that the answer comes later (see PendingResponse).
  std::shared_ptr<PendingResponse> pending;
  // A designed refusal (503 with Retry-After) for lack of room on a memory ledger account:
  // the account's name, for the refusal's log line ("Server is shutting down" for a request
  // refused by the stop); empty for any other answer (and for the refusal of bodies waiting
  // for their turn).
  std::string_view refused_room;

  Response() = default;
  Response(int status_code) : status(status_code) {}

  // 200 (or `status`) with content type "application/json" and bytes already written as JSON.
  static Response json(std::string body, int status = 200);
  // `status` with content type "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
};

// An answer that comes later. A handler returns a Response whose `pending` is set: its worker
// thread is free at once, and the answer sent is the one given to `complete` (once, from any
// thread). The request's own time-out still bounds the wait.
class PendingResponse {
 public:
  void complete(Response response);
  // Completes with what `make` answers, or 500 when it throws.
  void complete_from(std::move_only_function<Response()> make);
  // The server's side, called once: `deliver` runs with the answer on the thread that
  // completes it, or here when it came already.
  void on_complete(std::move_only_function<void(Response)> deliver);

 private:
  std::mutex mutex_;
  std::unique_ptr<Response> ready_;
  std::move_only_function<void(Response)> deliver_;
  bool done_ = false;
};

}  // namespace halvex::server
