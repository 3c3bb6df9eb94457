// HTTP/1.1 connections with Boost.Beast: one request at a time, keep-alive, graceful close.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "common/log.hpp"
#include "server/detail/net.hpp"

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

// The response head as sent: status line, the response's headers (framing headers are the
// connection's business and are left out, as is any header that could split the head), the
// body length and the connection header. Written by hand into one string: Beast's fields and
// serializer cost one allocation per header and a buffer walk per write.
std::string response_head(const Response& r, unsigned version, bool keep_alive) {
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
  out += "content-length: ";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, r.body.size()).ptr);
  out += "\r\n";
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

// Closes a connection whose request head does not arrive in time (also while it idles between
// keep-alive requests). One timer per connection, re-armed lazily: a request only records its
// deadline, and the timer, when it fires early, waits again for the remaining time. Setting up
// a timer per request would take the timer queue's lock twice per request.
class HeadWatch : public std::enable_shared_from_this<HeadWatch> {
 public:
  HeadWatch(Strand strand, tcp::socket& socket) : timer_(std::move(strand)), socket_(&socket) {}

  // Strand only, like everything here.
  void reading_head_until(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    if (!armed_) arm();
  }
  void head_done() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // The socket goes away: the timer must not touch it any more.
  void release() {
    socket_ = nullptr;
    timer_.cancel();
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->fired(ec); });
  }

  void fired(error_code ec) {
    armed_ = false;
    if (ec || socket_ == nullptr) return;
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return;  // no head awaited
    if (std::chrono::steady_clock::now() >= deadline_) {
      error_code ignored;
      socket_->cancel(ignored);
      return;
    }
    arm();  // a later request moved the deadline
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool armed_ = false;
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
  auto watch = std::make_shared<HeadWatch>(conn->strand, lowest(stream));
  bool idle = true;
  conn->on_shutdown = [&stream, &idle, &buffer] {
    // Close an idle connection at once; a busy one closes after its response.
    if (idle && buffer.size() == 0) {
      error_code ignored;
      lowest(stream).cancel(ignored);
    }
  };

  while (!conn->shutting_down || buffer.size() > 0) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(core->options().max_header_bytes);
    parser.body_limit(boost::none);
    error_code ec;
    idle = true;
    watch->reading_head_until(std::chrono::steady_clock::now() +
                              core->options().header_read_timeout);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    watch->head_done();
    idle = false;
    if (ec) {
      if (!quiet_close(ec)) {
        log::debug(kTarget, fmt::format("HTTP connection error from {}: {}", peer.to_string(),
                                        ec.message()));
        // A malformed head gets a plain 400 before the connection closes.
        Response bad = Response::text(400, "Bad Request");
        const std::string bad_head = response_head(bad, 11, false);
        error_code ignored;
        co_await asio::async_write(stream, response_buffers(bad_head, bad, false),
                                   asio::redirect_error(asio::use_awaitable, ignored));
      }
      break;
    }

    auto& head = parser.get();
    auto ex = std::make_shared<Service::Exchange>();
    Request& req = ex->request;
    req.method = std::string(head.method_string());
    req.set_target(std::string(head.target()));
    req.version = static_cast<int>(head.version());
    for (const auto& f : head) req.headers.add(f.name_string(), f.value());
    req.peer = peer;

    bool keep_alive = parser.keep_alive();
    Response response;
    if (auto immediate = service.begin(*ex)) {
      response = std::move(*immediate);
      if (!parser.is_done()) keep_alive = false;  // the body stays unread
    } else {
      auto deadline = ex->started + service.request_timeout();
      bool timed_out = false;
      bool body_ok = true;
      if (!parser.is_done()) {
        parser.body_limit(service.body_limit());
        if (const std::string* expect = req.headers.find("expect");
            expect != nullptr && iequals(*expect, "100-continue") && head.version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        asio::steady_timer timer(conn->strand, deadline);
        timer.async_wait([&](error_code tec) {
          if (!tec) {
            timed_out = true;
            error_code ignored;
            lowest(stream).cancel(ignored);
          }
        });
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (ec) {
          body_ok = false;
          keep_alive = false;
          if (timed_out) {
            response = service.timeout_response();
          } else if (ec == http::error::body_limit) {
            response = service.body_too_large(*ex);
          } else {
            if (!quiet_close(ec)) {
              log::debug(kTarget, fmt::format("HTTP connection error from {}: {}", peer.to_string(),
                                              ec.message()));
            }
            break;
          }
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      if (body_ok) response = co_await await_handler(core, ex, conn->strand, deadline);
    }
    service.finish(*ex, response);
    if (conn->shutting_down) keep_alive = false;
    const std::string head_text = response_head(response, head.version(), keep_alive);
    co_await asio::async_write(stream, response_buffers(head_text, response, ex->head_only),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  watch->release();
  conn->on_shutdown = nullptr;
}

template asio::awaitable<void> serve_http1<PlainStream>(std::shared_ptr<Core>,
                                                        std::shared_ptr<ConnState>, PlainStream&,
                                                        std::string, PeerAddress);
template asio::awaitable<void> serve_http1<TlsStream>(std::shared_ptr<Core>,
                                                      std::shared_ptr<ConnState>, TlsStream&,
                                                      std::string, PeerAddress);

}  // namespace halvex::server::detail
