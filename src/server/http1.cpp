// HTTP/1.1 connections with Boost.Beast: one request at a time, keep-alive, graceful close.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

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

http::response<http::string_body> to_beast(Response& r, unsigned version, bool keep_alive,
                                           bool head_only) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.entries()) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
        iequals(name, "connection")) {
      continue;
    }
    res.insert(name, value);
  }
  std::size_t length = r.body.size();
  if (!head_only) res.body() = std::move(r.body);
  res.content_length(length);
  res.keep_alive(keep_alive);
  return res;
}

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
    {
      asio::steady_timer watchdog(conn->strand, core->options().header_read_timeout);
      watchdog.async_wait([&stream](error_code wec) {
        if (!wec) {
          error_code ignored;
          lowest(stream).cancel(ignored);
        }
      });
      co_await http::async_read_header(stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    idle = false;
    if (ec) {
      if (!quiet_close(ec)) {
        log::debug(kTarget, fmt::format("HTTP connection error from {}: {}", peer.to_string(),
                                        ec.message()));
        // A malformed head gets a plain 400 before the connection closes.
        Response bad = Response::text(400, "Bad Request");
        auto res = to_beast(bad, 11, false, false);
        error_code ignored;
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ignored));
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
      if (body_ok) {
        struct Wait {
          explicit Wait(Strand s)
              : wake(std::move(s), std::chrono::steady_clock::time_point::max()) {}
          asio::steady_timer wake;
          std::optional<Response> result;
        };
        auto w = std::make_shared<Wait>(conn->strand);
        dispatch_handler(core, ex, conn->strand, deadline, [w](Response r) {
          w->result = std::move(r);
          w->wake.cancel();
        });
        while (!w->result) {
          error_code ignored;
          co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        response = std::move(*w->result);
      }
    }
    service.finish(*ex, response);
    if (conn->shutting_down) keep_alive = false;
    auto res = to_beast(response, head.version(), keep_alive, ex->head_only);
    if (ex->head_only) {
      http::response_serializer<http::string_body> sr(res);
      sr.split(true);
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keep_alive) break;
  }
  conn->on_shutdown = nullptr;
}

template asio::awaitable<void> serve_http1<PlainStream>(std::shared_ptr<Core>,
                                                        std::shared_ptr<ConnState>, PlainStream&,
                                                        std::string, PeerAddress);
template asio::awaitable<void> serve_http1<TlsStream>(std::shared_ptr<Core>,
                                                      std::shared_ptr<ConnState>, TlsStream&,
                                                      std::string, PeerAddress);

}  // namespace halvex::server::detail
