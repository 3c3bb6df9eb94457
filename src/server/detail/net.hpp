// Private network plumbing shared by the listener and the HTTP/1.1 and HTTP/2 connections.
// Included only by .cpp files of this module: it pulls in Asio and OpenSSL.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/service.hpp"
#include "server/tls.hpp"

namespace halvex::server {

class TlsConfig {
 public:
  explicit TlsConfig(boost::asio::ssl::context ctx) : ctx_(std::move(ctx)) {}
  boost::asio::ssl::context& context() const { return ctx_; }

 private:
  mutable boost::asio::ssl::context ctx_;
};

namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

// One live connection as the server sees it, for graceful shutdown.
struct ConnState {
  explicit ConnState(Strand s) : strand(std::move(s)) {}
  Strand strand;
  bool shutting_down = false;         // strand only
  std::function<void()> on_shutdown;  // strand only; set by the protocol being served
};

struct Core {
  asio::io_context io;
  std::shared_ptr<Service> service;
  std::shared_ptr<const TlsConfig> tls;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::weak_ptr<ConnState>> conns;  // under mu
  std::uint64_t next_conn = 0;                              // under mu
  bool accepting = true;                                    // under mu

  const ServerOptions& options() const { return *service->state().config; }
  std::uint64_t add_conn(const std::shared_ptr<ConnState>& c);
  void remove_conn(std::uint64_t id);
  std::size_t conn_count();
  // Posts `shutting_down` and on_shutdown() to every connection's strand.
  void shutdown_conns();
};

struct NothingLater {
  void operator()() const {}
};

// Runs the handler of `ex` on a worker thread and hands its answer to `take` on the thread
// that has it: the worker, or for an answer that comes later the thread that completes it.
// With `drop_if_gone`, a request whose client has gone by the time the job starts is not run,
// and `take` is destroyed uncalled. `defer` queues the job on this thread's private queue: a
// quick handler then costs no thread wake-up. `on_later` runs on the worker when the handler
// answers later, before the answer can come.
template <class Take, class OnLater = NothingLater>
void run_handler(const std::shared_ptr<Core>& core, std::shared_ptr<Service::Exchange> ex,
                 Take take, bool drop_if_gone = false, OnLater on_later = {}) {
  asio::defer(core->io, [core, ex = std::move(ex), take = std::move(take), drop_if_gone,
                         on_later = std::move(on_later)]() mutable {
    if (drop_if_gone && ex->request.client_gone()) return;
    Response r = core->service->run(*ex);
    if (auto later = std::move(r.pending)) {
      on_later();
      // The handler answers later from another thread; this worker is free now. The route of
      // the answer holds the core (declared first, so released last): an answer completed
      // after the server stopped meets a live io_context and is dropped with it.
      struct Route {
        std::shared_ptr<Core> core;
        Take take;
      };
      later->on_complete([route = Route{std::move(core), std::move(take)}](
                             Response answer) mutable { route.take(std::move(answer)); });
      return;
    }
    take(std::move(r));
  });
}

// run_handler with the answer handed to `deliver` on `strand`: `dispatch` runs it at once when
// the strand is free, while a slow handler leaves the strand (and its timers) free for other
// threads.
template <class Deliver, class OnLater = NothingLater>
void start_handler(const std::shared_ptr<Core>& core, std::shared_ptr<Service::Exchange> ex,
                   Strand strand, Deliver deliver, bool drop_if_gone = false,
                   OnLater on_later = {}) {
  run_handler(
      core, std::move(ex),
      [strand = std::move(strand), deliver = std::move(deliver)](Response r) mutable {
        asio::dispatch(strand, [deliver = std::move(deliver), r = std::move(r)]() mutable {
          deliver(std::move(r));
        });
      },
      drop_if_gone, std::move(on_later));
}

// Serves one connection after protocol detection; `preread` holds bytes already read.
template <class Stream>
asio::awaitable<void> serve_http1(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn,
                                  Stream& stream, std::string preread, PeerAddress peer);
template <class Stream>
asio::awaitable<void> serve_http2(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn,
                                  Stream& stream, std::string preread, PeerAddress peer);

inline tcp::socket& lowest(PlainStream& s) { return s; }
inline tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace detail
}  // namespace halvex::server
