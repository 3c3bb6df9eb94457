// HTTP/1.1 connections with Boost.Beast: one request at a time, keep-alive, graceful close.
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/log.hpp"
#include "server/api_error.hpp"
#include "server/detail/head_room.hpp"
#include "server/detail/net.hpp"
#include "server/detail/request_parser.hpp"
#include "server/unread_answers.hpp"

// GCC 12 reports a false -Wmismatched-new-delete (GCC bug 109224) on Asio's coroutine frames,
// which Asio's own recycling allocator both allocates and frees, once it inlines them here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvex::server::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "halvex::server";

bool quiet_close(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
         ec == http::error::partial_message;
}

// Reads the rest of the request body into `parser`. Beast's own read takes at most 64 KiB per
// completion; a large kept upload, once its first MiB has come, is read in steps of up to
// 1 MiB instead, which keeps a multi-hundred-megabyte import from being paced by one
// completion per 64 KiB. The parser sees the same bytes either way (its limits and framing
// checks apply as before); unread bytes of a following request stay in `buffer`. A kept body
// is held to the queued-body budget as it grows: when `admit` refuses the bytes so far, the
// read stops with `refused` set (and `ec` set) and the bytes read are dropped. The body of a
// route that keeps none is dropped as it is read, through the 64 KiB reads alone (its limits
// and framing still checked). Nothing is reserved for bytes not received.
template <class Stream>
asio::awaitable<void> read_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                RequestParser& parser, error_code& ec, Service::Exchange& ex,
                                bool& refused) {
  constexpr std::size_t kSmallRead = 64 * 1024;
  constexpr std::size_t kLargeRead = 1024 * 1024;
  parser.eager(true);
  auto& body = parser.get().body();
  body.keep = ex.keeps_body;
  while (true) {
    if (buffer.size() > 0) {
      feed_request(parser, buffer, ec);
      if (ec) break;
      if (ex.keeps_body && !Service::admit_body(ex, body.bytes.size())) {
        refused = true;
        ec = asio::error::no_buffer_space;
        std::string().swap(body.bytes);
        break;
      }
    }
    if (parser.is_done()) break;
    const auto remaining = parser.content_length_remaining();
    const std::size_t step =
        ex.keeps_body && body.bytes.size() >= kLargeRead && remaining && *remaining > kSmallRead
            ? kLargeRead
            : kSmallRead;
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(step), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // The end of the stream ends a body only where the framing allows it.
      ec = {};
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = http::error::partial_message;
      break;
    }
    if (ec) break;
  }
  // A connection keeps no large buffer after a large body.
  if (buffer.capacity() > kSmallRead) buffer.shrink_to_fit();
}

// Reads the request head into `parser`, at most 64 KiB per read (4 KiB for a head's first
// read: most heads fit, and an idle connection keeps no more), through the same feeding
// step as the body (the head's bytes are bounded by the parser's header limit). Bytes after the
// head stay in `buffer`. Errors as Beast's read gives them: end_of_stream when the connection ends
// before a request begins, partial_message when it ends inside one; no_buffer_space when the
// bytes held for the head find no room on the ledger (`heads`).
template <class Stream>
asio::awaitable<void> read_head(Stream& stream, boost::beast::flat_buffer& buffer,
                                RequestParser& parser, HeadRoom& heads, error_code& ec) {
  constexpr std::size_t kFirstRead = 4 * 1024;
  constexpr std::size_t kRead = 64 * 1024;
  while (true) {
    if (buffer.size() > 0) {
      if (!heads.hold(buffer.size())) {
        ec = asio::error::no_buffer_space;
        co_return;
      }
      feed_request(parser, buffer, ec);
      if (ec || parser.is_header_done()) co_return;
    }
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(buffer.size() == 0 && !parser.got_some() ? kFirstRead : kRead),
        asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      co_return;
    }
    if (ec) co_return;
  }
}

// A body left unread after its answer (a 413, or any answer given before the body was read) is
// read and dropped once the answer is out: closing a socket with unread bytes makes the kernel
// reset the connection, and the reset throws away the answer the client has not read yet, which
// is every answer for a client that sends its whole body before reading (no
// `Expect: 100-continue`). Bounded by bytes and time: a client that sends more, or sends
// slowly, is cut off as before.
constexpr std::uint64_t kDiscardBytes = 64u << 20;
constexpr std::chrono::seconds kDiscardTime{10};

// After the answer: half-closes the connection (the client sees the end of the stream after
// the answer) and reads until the client closes, the declared body is consumed, or a bound is
// reached. `declared`: body bytes still expected by Content-Length, if any.
template <class Stream>
asio::awaitable<void> discard_unread_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                          std::optional<std::uint64_t> declared,
                                          const Strand& strand) {
  tcp::socket& socket = lowest(stream);
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Under TLS the socket carries more bytes than the body: only the end of the stream counts.
  if constexpr (!std::is_same_v<Stream, PlainStream>) declared.reset();
  std::uint64_t left = std::min(declared.value_or(kDiscardBytes), kDiscardBytes);
  left -= std::min<std::uint64_t>(left, buffer.size());
  buffer.consume(buffer.size());
  if (left == 0) co_return;
  asio::steady_timer timer(strand, kDiscardTime);
  timer.async_wait([&socket](error_code tec) {
    if (!tec) {
      error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::vector<char> scratch(64 * 1024);
  while (left > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(scratch.data(), want), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    left -= n;
  }
  timer.cancel();
}

// The response head as sent: status line, the response's headers (framing headers are the
// connection's business and are left out, as is any header that could split the head), the
// body length and the connection header. Written by hand into one string: Beast's fields and
// serializer cost one allocation per header and a buffer walk per write.
std::string response_head(const Response& r, unsigned version, bool keep_alive,
                          bool streamed = false) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, r.status).ptr);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(r.status));
  out += "\r\n";
  for (const auto& [name, value] : r.headers.entries()) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
        iequals(name, "connection") || name.empty() ||
        name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!streamed) {
    out += "content-length: ";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, r.body.size()).ptr);
    out += "\r\n";
  } else if (version != 10) {
    out += "transfer-encoding: chunked\r\n";
  }
  if (version == 10 && keep_alive) out += "connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

// The head and the body (none for HEAD) as one gather write.
std::array<asio::const_buffer, 2> response_buffers(const std::string& head, const Response& r,
                                                   bool head_only) {
  return {asio::buffer(head), asio::buffer(r.body.data(), head_only ? 0 : r.body.size())};
}

// A handler's answer as the connection awaits it: filled in by the handler or by the time-out,
// whichever comes first; the other is dropped. Strand only.
struct PendingAnswer {
  explicit PendingAnswer(Strand s) : strand(std::move(s)) {}

  Strand strand;
  bool finished = false;
  bool watched = false;              // the socket is watched for the client going
  std::shared_ptr<bool> watch_live;  // that watch (see end_watch)
  std::optional<Response> answer;
  std::move_only_function<void()> waiter;  // resumes the waiting coroutine

  // `resume_here`: the caller runs on the strand and nothing of it is used after the call, so
  // the coroutine may go on on this call stack, saving a trip through the scheduler's queue.
  void finish(std::optional<Response> r, bool resume_here) {
    if (finished) return;
    finished = true;
    answer = std::move(r);
    if (!waiter) return;
    auto resume = std::move(waiter);
    waiter = nullptr;
    if (resume_here) {
      resume();
    } else {
      asio::post(strand, std::move(resume));
    }
  }
};

// The deadlines of one connection: the request head must arrive in time (also while the
// connection idles between keep-alive requests), and a read's handler must answer within the
// request time-out. One timer per connection, re-armed lazily: a request only records its
// deadlines, and the timer, when it fires before any is due, waits again for the earliest. A timer
// per request would take the timer queue's lock twice per request.
class ConnWatch : public std::enable_shared_from_this<ConnWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  ConnWatch(Strand strand, tcp::socket& socket) : timer_(std::move(strand)), socket_(&socket) {}

  // Everything here runs on the connection's strand.
  void reading_head_until(Clock::time_point deadline) {
    head_deadline_ = deadline;
    ensure_armed(deadline);
  }
  void head_done() { head_deadline_ = Clock::time_point::max(); }

  void answer_due_by(Clock::time_point deadline, std::shared_ptr<PendingAnswer> pending) {
    answer_deadline_ = deadline;
    pending_ = std::move(pending);
    ensure_armed(deadline);
  }
  void answer_done() {
    answer_deadline_ = Clock::time_point::max();
    pending_.reset();
  }

  // An answer being written must make progress by `deadline` (pushed on by every write the
  // client takes), else the connection is closed.
  void sending_until(Clock::time_point deadline) {
    send_deadline_ = deadline;
    ensure_armed(deadline);
  }
  void send_done() { send_deadline_ = Clock::time_point::max(); }
  // The answer was cut off for want of progress.
  bool send_stalled() const { return send_stalled_; }

  // The socket goes away: the timer must not touch it any more.
  void release() {
    ++generation_;
    socket_ = nullptr;
    pending_.reset();
    timer_.cancel();
  }

 private:
  void ensure_armed(Clock::time_point deadline) {
    if (!armed_ || deadline < armed_at_) arm(deadline);
  }

  void arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t gen = ++generation_;
    timer_.expires_at(at);  // cancels an earlier wait, which then finds a newer generation
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) { self->fired(gen, ec); });
  }

  void fired(std::uint64_t gen, error_code ec) {
    if (gen != generation_) return;
    armed_ = false;
    if (ec || socket_ == nullptr) return;
    const auto now = Clock::now();
    if (head_deadline_ <= now) {
      head_deadline_ = Clock::time_point::max();
      error_code ignored;
      socket_->cancel(ignored);
    }
    if (answer_deadline_ <= now) {
      answer_deadline_ = Clock::time_point::max();
      if (auto p = std::move(pending_)) p->finish(std::nullopt, false);
    }
    if (send_deadline_ <= now) {
      send_deadline_ = Clock::time_point::max();
      send_stalled_ = true;
      error_code ignored;
      socket_->cancel(ignored);
    }
    const auto next = std::min({head_deadline_, answer_deadline_, send_deadline_});
    if (next != Clock::time_point::max()) arm(next);
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  Clock::time_point head_deadline_ = Clock::time_point::max();
  Clock::time_point answer_deadline_ = Clock::time_point::max();
  Clock::time_point send_deadline_ = Clock::time_point::max();
  bool send_stalled_ = false;
  std::shared_ptr<PendingAnswer> pending_;
  Clock::time_point armed_at_{};
  bool armed_ = false;
  std::uint64_t generation_ = 0;
};

// Writes `buffers` whole, as asio::async_write does, while the client takes them: each step
// the socket takes pushes the connection's send deadline `stall` further, and a write that
// takes nothing for `stall` is cancelled by the watch (the connection then closes and its
// answer is freed). A client that never reads holds its answer for `stall` at most.
template <class Stream, class Buffers>
asio::awaitable<void> write_while_taken(Stream& stream, const Buffers& buffers, ConnWatch& watch,
                                        std::chrono::milliseconds stall, error_code& ec) {
  std::size_t taken = 0;
  watch.sending_until(ConnWatch::Clock::now() + stall);
  auto progress = [&watch, &taken, stall](const error_code& step_ec,
                                          std::size_t total) -> std::size_t {
    if (step_ec) return 0;
    if (total > taken) {
      taken = total;
      watch.sending_until(ConnWatch::Clock::now() + stall);
    }
    return 65536;
  };
  co_await asio::async_write(stream, buffers, progress,
                             asio::redirect_error(asio::use_awaitable, ec));
  watch.send_done();
}

// The next piece of a streamed body. A body that may wait is polled: while nothing is ready
// the coroutine is suspended and the body's wake-up resumes it on the connection's strand, so
// no thread waits for a producer (one that is still queued for a pool thread included).
asio::awaitable<std::optional<std::string>> next_body_piece(std::shared_ptr<BodyStream> body,
                                                            Strand strand) {
  if (!body->may_wait()) co_return body->next();
  for (;;) {
    std::string piece;
    BodyStream::Poll got = BodyStream::Poll::not_yet;
    // Runs at once, on the strand: `piece` and `got` are set before the coroutine suspends,
    // and a wake-up from another thread is posted to the strand, so it comes after.
    auto start = [&piece, &got, body, strand](auto handler) {
      auto resume = std::make_shared<decltype(handler)>(std::move(handler));
      auto post_resume = [strand, resume] {
        asio::post(strand, [resume] { std::move (*resume)(); });
      };
      got = body->poll(piece, post_resume);
      if (got != BodyStream::Poll::not_yet) post_resume();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start,
                                                                         asio::use_awaitable);
    if (got == BodyStream::Poll::piece) co_return piece;
    if (got == BodyStream::Poll::end) co_return std::nullopt;
  }
}

void log_client_gone(const PeerAddress& peer) {
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "HTTP client gone before its answer", {{"peer", peer.to_string()}});
  }
}

// Whether a watch of the socket for its client going is still on. end_watch() clears it before
// it cancels the watch's wait: a verdict already queued on the strand by then does nothing. The
// watches peek at the socket's descriptor, never at the socket, which may be gone by the time a
// queued verdict runs (a descriptor closed meanwhile only fails the peek).
using WatchLive = std::shared_ptr<bool>;

void end_watch(const WatchLive& live, tcp::socket& socket) {
  if (live) *live = false;
  error_code ignored;
  socket.cancel(ignored);
}

// Watches the socket for its client closing its side: readable with nothing to read (or
// failing), `left` runs on the strand. Bytes the client sends end the watch without a verdict.
template <class Left>
WatchLive watch_for_close(tcp::socket& socket, Left left) {
  auto live = std::make_shared<bool>(true);
  socket.async_wait(tcp::socket::wait_read, [fd = socket.native_handle(), live,
                                             left = std::move(left)](error_code ec) mutable {
    if (ec || !*live) return;  // ended
    char probe = 0;
    const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) left();
  });
  return live;
}

// While a waiting body streams, a client that closes its side abandons the body, which stops
// its producer.
WatchLive watch_for_client_leaving(tcp::socket& socket, std::shared_ptr<BodyStream> body,
                                   PeerAddress peer) {
  return watch_for_close(socket, [body = std::move(body), peer] {
    body->abandon();
    log_client_gone(peer);
  });
}

// While a handler runs, a client that closes its side marks the request gone, so work queued
// for it is dropped (a write still runs: the client may have closed only its sending side and
// wait for the answer). A pipelined request or TLS records end the watch without a verdict.
WatchLive watch_for_client_gone(tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone,
                                PeerAddress peer) {
  return watch_for_close(socket, [gone = std::move(gone), peer] {
    gone->store(true, std::memory_order_release);
    log_client_gone(peer);
  });
}

// Waits, suspended, until the exchange's answer hold has room for `bytes` (true: it holds them
// then), or until `deadline` or the client going (false: it holds nothing). The room comes from
// whichever thread gave answer bytes back; the wake-up is posted to the connection's strand.
// Bytes the client sends (a pipelined request) end the watch for its going without a verdict.
asio::awaitable<bool> wait_for_room(UnreadAnswerHold& hold, std::uint64_t bytes,
                                    std::chrono::steady_clock::time_point deadline, Strand strand,
                                    tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone,
                                    PeerAddress peer, ConnState& conn,
                                    std::move_only_function<void()>& stop_waiting) {
  struct Wait {
    explicit Wait(Strand s) : strand(std::move(s)) {}
    Strand strand;
    bool done = false;
    bool room = false;
    std::move_only_function<void()> waiter;
    // On the strand.
    void finish(bool got) {
      if (done) return;
      done = true;
      room = got;
      if (!waiter) return;
      auto resume = std::move(waiter);
      waiter = nullptr;
      asio::post(strand, std::move(resume));
    }
  };
  auto wait = std::make_shared<Wait>(strand);
  if (hold.wait(bytes, [wait] { asio::post(wait->strand, [wait] { wait->finish(true); }); })) {
    co_return true;
  }
  // A stop ends a wait at once: nothing of the request has run.
  if (conn.shutting_down) {
    hold.release();
    co_return false;
  }
  stop_waiting = [wait] { wait->finish(false); };
  asio::steady_timer timer(strand, deadline);
  timer.async_wait([wait](error_code ec) {
    if (!ec) wait->finish(false);
  });
  const WatchLive live = watch_for_close(socket, [wait, gone, peer] {
    gone->store(true, std::memory_order_release);
    log_client_gone(peer);
    wait->finish(false);
  });
  auto until_done = [wait](auto waiter) {
    auto resume = [w = std::move(waiter)]() mutable { std::move(w)(); };
    if (wait->done) {
      asio::post(wait->strand, std::move(resume));
    } else {
      wait->waiter = std::move(resume);
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(until_done,
                                                                       asio::use_awaitable);
  stop_waiting = nullptr;
  timer.cancel();
  end_watch(live, socket);  // the watch for the client going
  // No room: a grant that came after the verdict goes back, and no later one comes.
  if (!wait->room) hold.release();
  co_return wait->room;
}

// The handler's way back to its connection. Destroyed uncalled when its job was dropped unrun
// (the client has gone): the connection then stops waiting, with no answer.
class AnswerRoute {
 public:
  explicit AnswerRoute(std::shared_ptr<PendingAnswer> pending) : pending_(std::move(pending)) {}
  AnswerRoute(AnswerRoute&& other) noexcept : pending_(std::move(other.pending_)) {}
  AnswerRoute& operator=(AnswerRoute&&) = delete;
  ~AnswerRoute() {
    if (!pending_) return;
    Strand strand = pending_->strand;
    asio::post(strand, [pending = std::move(pending_)] { pending->finish(std::nullopt, false); });
  }
  // On the strand.
  void operator()(Response r) {
    auto pending = std::move(pending_);
    pending->finish(std::move(r), true);
  }

 private:
  std::shared_ptr<PendingAnswer> pending_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn,
                                  Stream& stream, std::string preread, PeerAddress peer) {
  const Service& service = *core->service;
  boost::beast::flat_buffer buffer;
  {
    auto dst = buffer.prepare(preread.size());
    std::memcpy(dst.data(), preread.data(), preread.size());
    buffer.commit(preread.size());
  }
  auto watch = std::make_shared<ConnWatch>(conn->strand, lowest(stream));
  // An answer the client takes nothing of for the head time-out (60 s) is cut off, as on HTTP/2.
  const std::chrono::milliseconds stall = core->options().header_read_timeout;
  // However the coroutine ends (an exception included), the timer and the shutdown hook let go
  // of the stream before it goes away.
  struct Release {
    ConnWatch& watch;
    ConnState& conn;
    ~Release() {
      watch.release();
      conn.on_shutdown = nullptr;
    }
  } release{*watch, *conn};
  bool idle = true;
  // Set while a request waits for room among the answers waiting for their readers.
  std::move_only_function<void()> stop_waiting;
  conn->on_shutdown = [&stream, &idle, &buffer, &stop_waiting] {
    // Close an idle connection at once; a busy one closes after its response, and one that
    // waits for room answers now.
    if (stop_waiting) std::exchange(stop_waiting, nullptr)();
    if (idle && buffer.size() == 0) {
      error_code ignored;
      lowest(stream).cancel(ignored);
    }
  };

  // What the connection's heads hold past its own share counts on the ledger: the head being
  // read, and then the request it became until its answer is out.
  HeadRoom heads;
  // The connection's own room for its answers: one answer at a time fills it first.
  const auto answer_floor = std::make_shared<AnswerFloor>();
  while (!conn->shutting_down || buffer.size() > 0) {
    heads.hold(0);  // the previous request is gone
    RequestParser parser(core->options().max_header_bytes);
    parser.body_limit(boost::none);
    error_code ec;
    idle = true;
    watch->reading_head_until(std::chrono::steady_clock::now() +
                              core->options().header_read_timeout);
    co_await read_head(stream, buffer, parser, heads, ec);
    watch->head_done();
    idle = false;
    if (ec == asio::error::no_buffer_space) {
      // A designed refusal: the heads of all connections hold their account's bound.
      note_room_refusal(HeadRoom::kAccount, "", "");
      Response busy = message_response(
          503,
          "Request heads hold all the memory the server gives them: retry the request "
          "shortly, or send a shorter head.");
      busy.headers.set("retry-after", "1");
      const std::string busy_head = response_head(busy, 11, false);
      error_code ignored;
      co_await write_while_taken(stream, response_buffers(busy_head, busy, false), *watch, stall,
                                 ignored);
      break;
    }
    if (ec) {
      if (!quiet_close(ec)) {
        log::debug(kTarget, fmt::format("HTTP connection error from {}: {}", peer.to_string(),
                                        ec.message()));
        // A malformed head gets a plain 400 (431 for a field or head too large) before the
        // connection closes.
        Response bad = ec == http::error::header_limit
                           ? Response::text(431, "Request Header Fields Too Large")
                           : Response::text(400, "Bad Request");
        const std::string bad_head = response_head(bad, 11, false);
        error_code ignored;
        co_await write_while_taken(stream, response_buffers(bad_head, bad, false), *watch, stall,
                                   ignored);
      }
      break;
    }

    auto& head = parser.get();
    auto ex = std::make_shared<Service::Exchange>();
    ex->answer_floor = answer_floor;
    Request& req = ex->request;
    req.method = std::string(head.method_string());
    req.set_target(std::string(head.target()));
    req.version = static_cast<int>(head.version());
    for (const auto& f : head) req.headers.add(f.name_string(), f.value());
    req.peer = peer;

    bool keep_alive = parser.keep_alive();
    bool unread_body = false;  // closed after the answer; the rest is discarded first
    Response response;
    if (auto immediate = service.begin(*ex)) {
      response = std::move(*immediate);
      if (!parser.is_done()) {
        keep_alive = false;
        unread_body = true;
      }
    } else {
      const auto deadline = service.answer_deadline(*ex);
      bool timed_out = false;
      bool body_ok = true;
      if (!parser.is_done()) {
        parser.body_limit(service.body_limit(*ex));
        if (const std::string* expect = req.headers.find("expect");
            expect != nullptr && iequals(*expect, "100-continue") && head.version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await write_while_taken(stream, asio::buffer(kContinue), *watch, stall, ec);
          if (ec) break;
        }
        asio::steady_timer timer(conn->strand, service.body_deadline(*ex));
        timer.async_wait([&](error_code tec) {
          if (!tec) {
            timed_out = true;
            error_code ignored;
            lowest(stream).cancel(ignored);
          }
        });
        bool refused = false;
        co_await read_body(stream, buffer, parser, ec, *ex, refused);
        timer.cancel();
        if (ec) {
          body_ok = false;
          keep_alive = false;
          if (timed_out) {
            response = service.timeout_response();
          } else if (refused) {
            response = Service::queue_full();
            unread_body = true;
          } else if (ec == http::error::body_limit) {
            response = service.body_too_large(*ex);
            unread_body = true;
          } else if (ec == http::error::header_limit) {
            // A chunk line or trailer over the header limit, or a trailer field too large.
            response = Response::text(431, "Request Header Fields Too Large");
            unread_body = true;
          } else if (malformed_framing(ec)) {
            // A malformed chunk line (a size past 64 bits among them) or trailer: refused as
            // a malformed head is.
            log::debug(kTarget, fmt::format("HTTP connection error from {}: {}", peer.to_string(),
                                            ec.message()));
            response = Response::text(400, "Bad Request");
            unread_body = true;
          } else {
            if (!quiet_close(ec)) {
              log::debug(kTarget, fmt::format("HTTP connection error from {}: {}", peer.to_string(),
                                              ec.message()));
            }
            break;
          }
        } else {
          req.body = std::move(parser.get().body().bytes);
          ex->recheck_key = true;  // the key may have ended while the body came
        }
      }
      bool client_left = false;
      // Nothing buffered after the request: the read buffer goes while it is handled, however
      // long its answer waits.
      if (buffer.size() == 0) buffer.shrink_to_fit();
      if (body_ok) {
        // An answer that cannot be made again takes its room among the answers waiting for
        // their readers before it runs: a key whose readers hold its share waits, and is
        // refused at the deadline with nothing done.
        if (const std::uint64_t reserve = service.answer_reserve(*ex); reserve > 0) {
          if (!ex->answer_hold) ex->answer_hold = service.open_answer_hold(*ex);
          if (!ex->answer_hold->hold(reserve)) {
            log::debug(kTarget,
                       "HTTP request waits for room among answers waiting for their readers",
                       {{"peer", peer.to_string()}, {"bytes", reserve}});
            req.gone = std::make_shared<std::atomic<bool>>(false);  // the wait marks a client gone
            if (!co_await wait_for_room(*ex->answer_hold, reserve, service.reserve_deadline(),
                                        conn->strand, lowest(stream), req.gone, peer, *conn,
                                        stop_waiting)) {
              ex->answer_hold.reset();
              if (req.client_gone()) break;
              response =
                  conn->shutting_down ? Service::shutting_down() : Service::no_room_for_answer(*ex);
              body_ok = false;
            }
          }
        }
      }
      while (body_ok) {
        auto pending = std::make_shared<PendingAnswer>(conn->strand);
        if (deadline != std::chrono::steady_clock::time_point::max()) {
          watch->answer_due_by(deadline, pending);
        }
        req.gone = std::make_shared<std::atomic<bool>>(false);
        // Only a handler that answers later has work to drop, so only then is the socket
        // watched (arming the watch costs a system call), pipelined requests after it
        // buffered or not. The watch starts on the strand while the answer is still awaited,
        // so this coroutine and its socket are there.
        auto watch_later = [pending, gone = req.gone, socket = &lowest(stream), peer] {
          asio::dispatch(pending->strand, [pending, gone, socket, peer] {
            if (pending->finished) return;
            pending->watched = true;
            pending->watch_live = watch_for_client_gone(*socket, gone, peer);
          });
        };
        start_handler(core, ex, conn->strand, AnswerRoute(pending), false, std::move(watch_later));
        // The answer comes on this strand, which this coroutine holds until the waiter is in
        // place; `finished` covers an answer that came first all the same. The initiation is
        // a named object: GCC 12 destroys a lambda temporary of a co_await expression twice.
        auto wait_for_answer = [pending](auto waiter) {
          auto resume = [w = std::move(waiter)]() mutable { std::move(w)(); };
          if (pending->finished) {
            asio::post(pending->strand, std::move(resume));
          } else {
            pending->waiter = std::move(resume);
          }
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(wait_for_answer,
                                                                             asio::use_awaitable);
        if (pending->watched) end_watch(pending->watch_live, lowest(stream));
        watch->answer_done();
        // The client has gone and its work was dropped: no answer comes, and the requests it
        // sent after this one are not run either.
        if (!pending->answer && req.client_gone()) {
          client_left = true;
          break;
        }
        if (!pending->answer) {
          response = service.timeout_response();
          break;
        }
        response = std::move(*pending->answer);
        if (service.hold_answer(*ex, response)) break;
        // No room among the answers waiting for their readers: this one is dropped and made
        // again once its hold has room for as many bytes, or refused at the request's deadline.
        const std::uint64_t bytes = response.body.size();
        // Freed now, not kept while the request waits: assigning an empty response would keep
        // the body's buffer.
        std::exchange(response, Response());
        log::debug(kTarget,
                   "HTTP answer dropped until answers waiting for their readers leave room",
                   {{"peer", peer.to_string()}, {"bytes", bytes}});
        if (!co_await wait_for_room(*ex->answer_hold, bytes, service.room_deadline(*ex),
                                    conn->strand, lowest(stream), req.gone, peer, *conn,
                                    stop_waiting)) {
          if (req.client_gone()) {
            client_left = true;
            break;
          }
          ex->answer_hold.reset();
          response =
              conn->shutting_down ? Service::shutting_down() : Service::no_room_for_answer(*ex);
          break;
        }
        req.remade = true;
        ex->recheck_key = true;  // made again only for a key still valid by then
      }
      if (client_left) break;
    }
    service.finish(*ex, response);
    if (conn->shutting_down) keep_alive = false;
    if (response.stream) {
      // Chunked transfer coding; HTTP/1.0 has none, so its body ends with the connection.
      const bool chunked = head.version() != 10;
      if (!chunked) keep_alive = false;
      const std::string head_text = response_head(response, head.version(), keep_alive, true);
      co_await write_while_taken(stream, asio::buffer(head_text), *watch, stall, ec);
      std::string piece = std::move(response.body);
      bool more = !ec && !ex->head_only;
      WatchLive leaving;
      if (more && response.stream->may_wait()) {
        leaving = watch_for_client_leaving(lowest(stream), response.stream, peer);
      }
      while (more) {
        if (!piece.empty()) {
          char size_line[24];
          std::size_t size_len = 0;
          if (chunked) {
            auto [end, _] = std::to_chars(size_line, size_line + 16, piece.size(), 16);
            end[0] = '\r';
            end[1] = '\n';
            size_len = static_cast<std::size_t>(end + 2 - size_line);
          }
          const std::array<asio::const_buffer, 3> parts = {asio::buffer(size_line, size_len),
                                                           asio::buffer(piece),
                                                           asio::buffer("\r\n", chunked ? 2 : 0)};
          co_await write_while_taken(stream, parts, *watch, stall, ec);
          if (ec) break;
        }
        // Written: the body no longer counts it, so it is not kept while the next is awaited.
        std::string().swap(piece);
        auto next = co_await next_body_piece(response.stream, conn->strand);
        if (!next) break;
        piece = std::move(*next);
      }
      // A broken body is cut off: the connection closes without the last chunk.
      const bool broken = !ec && !ex->head_only && response.stream->broken();
      if (broken) keep_alive = false;
      if (!ec && !ex->head_only && chunked && !broken) {
        co_await write_while_taken(stream, asio::buffer("0\r\n\r\n", 5), *watch, stall, ec);
      }
      if (ec) response.stream->abandon();
      end_watch(leaving, lowest(stream));
      response.stream.reset();  // a client gone early abandons the rest
      if (ec || !keep_alive) break;
      continue;
    }
    const std::string head_text = response_head(response, head.version(), keep_alive);
    co_await write_while_taken(stream, response_buffers(head_text, response, ex->head_only), *watch,
                               stall, ec);
    // Taken by the socket (or cut off): the answer holds nothing any more.
    std::string().swap(response.body);
    ex->answer_hold.reset();
    if (!ec && unread_body) {
      // Idle for the shutdown hook: a graceful stop cuts the discarding short.
      idle = true;
      std::optional<std::uint64_t> declared;
      if (const auto left = parser.content_length_remaining()) declared = *left;
      co_await discard_unread_body(stream, buffer, declared, conn->strand);
    }
    if (ec || !keep_alive) break;
  }
  if (watch->send_stalled()) {
    log::debug(kTarget, "HTTP answer not taken, connection closed", {{"peer", peer.to_string()}});
  }
}

template asio::awaitable<void> serve_http1<PlainStream>(std::shared_ptr<Core>,
                                                        std::shared_ptr<ConnState>, PlainStream&,
                                                        std::string, PeerAddress);
template asio::awaitable<void> serve_http1<TlsStream>(std::shared_ptr<Core>,
                                                      std::shared_ptr<ConnState>, TlsStream&,
                                                      std::string, PeerAddress);

}  // namespace halvex::server::detail
