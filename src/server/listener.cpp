// Listeners: binding, the accept loop (plain or TLS), protocol detection, graceful drain.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/allocator.hpp"
#include "common/log.hpp"
#include "server/detail/closing_trim.hpp"
#include "server/detail/each_worker.hpp"
#include "server/detail/net.hpp"
#include "server/server.hpp"

namespace halvex::server {

using namespace detail;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "halvex::server";

// What connections held (sessions, TLS state, buffers) was freed into the arenas of the I/O
// threads that served them, where glibc keeps it resident. After every 64 closings the quiet
// pass is asked for: a second later each I/O thread's arena is nudged (the quiet work
// HttpServer::serve registers) and every arena trimmed, so a burst of connections gives its
// memory back as an ingest burst does; a pass that finds closings still coming asks for the
// next one instead of nudging (ClosingTrim::trimmed). Asked at most once while pending: an ask
// takes a mutex and wakes the trim's thread, which on every closing cost about 4 futex calls
// per `Connection: close` request.
constexpr std::uint64_t kTrimAfterClosed = 64;
ClosingTrim& closing_trim() {
  static ClosingTrim* const trim = new ClosingTrim(kTrimAfterClosed, [] {
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, "Connections closed: memory released once quiet",
                 {{"connections", kTrimAfterClosed}});
    }
    common::release_free_memory_when_quiet(std::chrono::seconds(1));
  });
  return *trim;  // never destroyed: closings and the quiet thread may outlive statics
}

PeerAddress to_peer(const tcp::endpoint& ep) {
  PeerAddress p;
  auto addr = ep.address();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    p = PeerAddress::v4({b[0], b[1], b[2], b[3]}, ep.port());
  } else {
    auto b = addr.to_v6().to_bytes();
    p.v6 = true;
    std::copy(b.begin(), b.end(), p.bytes.begin());
    p.port = ep.port();
  }
  return p;
}

// `address` ("host:port" or "[v6]:port") with `port` as its port.
std::string bound_address_text(const std::string& address, std::uint16_t port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  return fmt::format("{}:{}", address.substr(0, colon), port);
}

Result<tcp::endpoint> parse_endpoint(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail(ErrorKind::BadRequest, fmt::format("invalid socket address: {}", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      return fail(ErrorKind::BadRequest, fmt::format("invalid socket address: {}", text));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  unsigned long p = 0;
  bool port_ok = !port.empty() && port.size() <= 5 &&
                 std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (port_ok) p = std::stoul(port);
  if (ec || !port_ok || p > 65535) {
    return fail(ErrorKind::BadRequest, fmt::format("invalid socket address: {}", text));
  }
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

// Reads until the HTTP/2 preface is complete or the bytes cannot be it, then serves the
// connection with the matching protocol.
template <class Stream>
asio::awaitable<void> serve_detected(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn,
                                     Stream& stream, PeerAddress peer) {
  std::string buf;
  conn->on_shutdown = [&stream] {
    error_code ignored;
    lowest(stream).cancel(ignored);
  };
  if (conn->shutting_down) co_return;
  asio::steady_timer watchdog(conn->strand, core->options().header_read_timeout);
  watchdog.async_wait([&stream](error_code ec) {
    if (!ec) {
      error_code ignored;
      lowest(stream).cancel(ignored);
    }
  });
  char chunk[4096];
  while (buf.size() < kH2Preface.size() && std::string_view(kH2Preface).starts_with(buf)) {
    error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(chunk),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buf.append(chunk, n);
  }
  watchdog.cancel();
  conn->on_shutdown = nullptr;
  if (buf.starts_with(kH2Preface)) {
    co_await serve_http2(core, conn, stream, std::move(buf), peer);
  } else {
    co_await serve_http1(core, conn, stream, std::move(buf), peer);
  }
}

// A failure while serving one connection closes that connection only: whatever a request
// makes throw is caught here and logged, and the socket closes as after any other end.
template <class Stream>
asio::awaitable<void> serve_guarded(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn,
                                    Stream& stream, PeerAddress peer) {
  try {
    co_await serve_detected(core, conn, stream, peer);
  } catch (const std::exception& e) {
    log::debug(kTarget,
               fmt::format("HTTP connection error from {}: {}", peer.to_string(), e.what()));
  }
}

asio::awaitable<void> plain_connection(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn,
                                       tcp::socket socket, PeerAddress peer) {
  co_await serve_guarded(core, conn, socket, peer);
  conn->on_shutdown = nullptr;  // the stream goes away below
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> tls_connection_task(std::shared_ptr<Core> core,
                                          std::shared_ptr<ConnState> conn, tcp::socket socket,
                                          PeerAddress peer) {
  TlsStream stream(std::move(socket), core->tls->context());
  // Handshake time-out: a timer closes the socket if the handshake is not done in time.
  asio::steady_timer timer(conn->strand, core->options().tls_handshake_timeout);
  bool timed_out = false;
  timer.async_wait([&](error_code ec) {
    if (!ec) {
      timed_out = true;
      error_code ignored;
      stream.next_layer().cancel(ignored);
    }
  });
  conn->on_shutdown = [&stream] {
    error_code ignored;
    stream.next_layer().cancel(ignored);
  };
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  conn->on_shutdown = nullptr;
  if (ec) {
    std::string what = timed_out                ? std::string("tls handshake timed out")
                       : ec == asio::error::eof ? std::string("tls handshake eof")
                       : ec == asio::ssl::error::stream_truncated ? std::string("tls handshake eof")
                                                                  : ec.message();
    log::debug(kTarget, fmt::format("TLS handshake failed from {}: {}", peer.to_string(), what));
  } else if (!conn->shutting_down) {
    co_await serve_guarded(core, conn, stream, peer);
  }
  conn->on_shutdown = nullptr;  // the stream goes away below
  error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
}

bool per_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::interrupted;
}

}  // namespace

std::uint64_t Core::add_conn(const std::shared_ptr<ConnState>& c) {
  std::lock_guard lock(mu);
  std::uint64_t id = next_conn++;
  conns.emplace(id, c);
  return id;
}

void Core::remove_conn(std::uint64_t id) {
  {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  closing_trim().closed();
}

std::size_t Core::conn_count() {
  std::lock_guard lock(mu);
  return conns.size();
}

void Core::shutdown_conns() {
  std::vector<std::shared_ptr<ConnState>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) {
    asio::post(c->strand, [c] {
      c->shutting_down = true;
      if (c->on_shutdown) c->on_shutdown();
    });
  }
}

struct HttpServer::Impl {
  std::shared_ptr<const ServerOptions> options;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  // New connections are taken on a thread of their own, so that taking one never waits behind
  // the work queued for the connections already served (their first handler runs on `core->io`).
  asio::io_context accept_io{1};
  std::thread accept_thread;
  // Keeps the workers running while no connection has work queued.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::uint64_t quiet_work_id = 0;  // common::add_quiet_release_work; 0: none
  std::uint16_t port = 0;
  std::mutex wait_mu;
  bool waited = false;
  std::atomic<bool> accept_loop_done{false};

  asio::awaitable<void> accept_loop();
  void spawn_connection(tcp::socket socket, Strand strand);
};

void HttpServer::Impl::spawn_connection(tcp::socket socket, Strand strand) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  socket.set_option(tcp::no_delay(true), ec);
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  PeerAddress peer = to_peer(ep);
  auto conn = std::make_shared<ConnState>(strand);
  std::uint64_t id = core->add_conn(conn);
  // Accepted while shutdown began: shutdown_conns() may have missed it.
  if (core->stopping.load()) conn->shutting_down = true;
  auto c = core;
  // The tasks catch what serving throws; what is left (the TLS handshake's set-up) ends this
  // connection only, like any other failure of it.
  auto finished = [c, id, peer](std::exception_ptr e) {
    c->remove_conn(id);
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::debug(kTarget,
                 fmt::format("HTTP connection error from {}: {}", peer.to_string(), ex.what()));
    } catch (...) {
      log::debug(kTarget,
                 fmt::format("HTTP connection error from {}: unknown error", peer.to_string()));
    }
  };
  if (core->tls) {
    asio::co_spawn(strand, tls_connection_task(core, conn, std::move(socket), peer), finished);
  } else {
    asio::co_spawn(strand, plain_connection(core, conn, std::move(socket), peer), finished);
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  const ServerOptions& opt = core->options();
  asio::steady_timer pause(accept_io);
  while (!core->stopping.load()) {
    // Connection limit, shared by plain and TLS connections: wait for a free slot.
    if (core->conn_count() >= opt.max_connections) {
      pause.expires_after(std::chrono::milliseconds(20));
      error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    error_code ec;
    Strand strand = asio::make_strand(core->io);
    tcp::socket socket(strand);
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (core->stopping.load()) break;
    if (ec) {
      log::warn(kTarget, fmt::format("accept error on {}: {}", opt.api_addr, ec.message()));
      auto wait = core->tls || per_connection_error(ec) ? std::chrono::milliseconds(10)
                                                        : std::chrono::milliseconds(1000);
      pause.expires_after(wait);
      error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    spawn_connection(std::move(socket), strand);
  }
  accept_loop_done = true;
}

Result<std::shared_ptr<AppState>> make_app_state(ServerOptions options,
                                                 std::shared_ptr<HttpMetricsSink> metrics,
                                                 std::uint64_t memory_limit_bytes) {
  auto list = parse_allowed_ips(options.allowed_ips);
  if (!list) {
    log::error(kTarget, fmt::format("invalid allowed_ips setting `{}`: {}", options.allowed_ips,
                                    list.error().message));
    return fail(list.error());
  }
  if (!list->empty()) log::info(kTarget, "HTTP IP allowlist active", {{"ranges", list->size()}});
  auto state = std::make_shared<AppState>();
  state->memory_limit_bytes = memory_limit_bytes;
  state->slow_query_threshold_ms = options.slow_query_ms;
  state->config = std::make_shared<const ServerOptions>(std::move(options));
  state->metrics = std::move(metrics);
  state->ip_allowlist = std::make_shared<const std::vector<IpRange>>(std::move(*list));
  return state;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(std::shared_ptr<AppState> state,
                                                      ServerRoutes routes,
                                                      std::shared_ptr<const TlsConfig> tls) {
  auto server = bind(std::move(state), std::move(routes));
  if (!server) return server;
  if (auto served = (*server)->serve(std::move(tls)); !served) return fail(served.error());
  return server;
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::shared_ptr<AppState> state,
                                                     ServerRoutes routes) {
  const ServerOptions& opt = *state->config;
  if (!state->ip_allowlist) state->ip_allowlist = std::make_shared<const std::vector<IpRange>>();
  auto options = state->config;
  auto service = Service::create(std::move(state), std::move(routes.api), std::move(routes.studio),
                                 std::move(routes.update), std::move(routes.auth));
  if (!service) return fail(service.error());
  auto endpoint = parse_endpoint(opt.api_addr);
  if (!endpoint) return fail(endpoint.error());

  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->core->service = std::move(*service);
  auto acceptor = std::make_unique<tcp::acceptor>(impl->accept_io);
  error_code ec;
  auto io_error = [&](std::string_view what) {
    return fail(Error{ErrorKind::Io, fmt::format("{} {}: {}", what, opt.api_addr, ec.message()),
                      ec.value()});
  };
  acceptor->open(endpoint->protocol(), ec);
  if (ec) return io_error("cannot open socket for");
  // Close-on-exec, so that child processes never inherit the listening socket.
  ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->set_option(tcp::no_delay(true), ec);
  ec.clear();
  acceptor->bind(*endpoint, ec);
  if (ec) return io_error("cannot bind");
  acceptor->listen(1024, ec);
  if (ec) return io_error("cannot listen on");
  impl->port = acceptor->local_endpoint(ec).port();
  impl->acceptor = std::move(acceptor);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Status HttpServer::serve(std::shared_ptr<const TlsConfig> tls) {
  Impl& impl = *impl_;
  const ServerOptions& opt = *impl.options;
  if (opt.tls_cert.has_value() != opt.tls_key.has_value()) {
    return fail(ErrorKind::BadRequest,
                fmt::format("TLS needs both tls_cert and tls_key, but only {} is set",
                            opt.tls_cert ? "tls_cert" : "tls_key"));
  }
  if (!tls && opt.tls_cert && opt.tls_key) {
    auto loaded = load_tls_config(*opt.tls_cert, *opt.tls_key);
    if (!loaded) return fail(loaded.error());
    tls = std::move(*loaded);
  }
  impl.core->tls = std::move(tls);

  // The port bound, which differs from the one asked for when that was 0.
  const std::string bound = bound_address_text(opt.api_addr, impl.port);
  log::info(kTarget, impl.core->tls ? fmt::format("HTTPS (TLS) listening on {}", bound)
                                    : fmt::format("HTTP API listening on {}", bound));
  asio::co_spawn(impl.accept_io, impl.accept_loop(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  impl.io_work.emplace(impl.core->io.get_executor());
  impl.accept_thread = std::thread([io = &impl.accept_io] {
    pthread_setname_np(pthread_self(), "halvex-accept");
    io->run();
  });
  std::size_t n =
      opt.worker_threads ? opt.worker_threads : std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    impl.threads.emplace_back([core = impl.core] { core->io.run(); });
  }
  // Once writes pause, each worker frees a block, so that glibc hands back the free tops its
  // arena kept from the request bodies and documents of the burst.
  impl.quiet_work_id = common::add_quiet_release_work([weak = std::weak_ptr<Core>(impl.core), n] {
    // While connections go on closing the threads are busy: the nudge waits for a later pass.
    if (!closing_trim().trimmed()) return;
    const auto core = weak.lock();
    if (!core || core->stopping.load()) return;
    detail::run_on_each_worker(core->io, n, common::nudge_thread_arena,
                               std::chrono::milliseconds(20));
  });
  return {};
}

HttpServer::~HttpServer() { wait(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::shutdown() {
  auto impl = impl_;
  if (impl->core->stopping.exchange(true)) return;
  log::info(kTarget, impl->core->tls ? "HTTPS server shutting down gracefully"
                                     : "HTTP server shutting down gracefully");
  std::weak_ptr<Impl> weak = impl;
  asio::post(impl->accept_io, [weak] {
    if (auto impl = weak.lock()) {
      error_code ignored;
      impl->acceptor->close(ignored);
    }
  });
  asio::post(impl->core->io, [weak] {
    if (auto impl = weak.lock()) impl->core->shutdown_conns();
  });
}

void HttpServer::wait() {
  std::lock_guard wait_lock(impl_->wait_mu);
  if (impl_->waited) return;
  impl_->waited = true;
  common::remove_quiet_release_work(impl_->quiet_work_id);
  shutdown();
  Core& core = *impl_->core;
  // Drain: in-flight requests finish within the request time-out; allow a grace period for
  // writing the answers.
  auto bound =
      std::chrono::steady_clock::now() + core.service->request_timeout() + std::chrono::seconds(5);
  {
    std::unique_lock lock(core.mu);
    core.cv.wait_until(lock, bound, [&] { return core.conns.empty(); });
  }
  impl_->io_work.reset();
  core.io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->accept_io.stop();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  // Finish on this thread what is still queued (the accept loop's end, posted tasks), so that
  // no coroutine frame or task holding the server's state outlives it.
  error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->accept_io.restart();
  impl_->accept_io.poll();
  core.io.restart();
  core.io.poll();
}

Result<std::unique_ptr<HttpServer>> bind_http_server(
    ServerOptions options, std::shared_ptr<HttpMetricsSink> metrics,
    std::uint64_t memory_limit_bytes, ServerRoutes routes,
    std::shared_ptr<const UpdateStatus> update_status) {
  auto state = make_app_state(std::move(options), std::move(metrics), memory_limit_bytes);
  if (!state) return fail(state.error());
  (*state)->update_status = std::move(update_status);
  return HttpServer::bind(std::move(*state), std::move(routes));
}

void serve_until_shutdown(HttpServer& server, std::stop_token shutdown,
                          const std::function<void()>& before_drain) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::stop_callback on_stop(shutdown, [&] {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
  }
  if (before_drain) {
    server.shutdown();
    before_drain();
  }
  server.wait();
}

}  // namespace halvex::server
