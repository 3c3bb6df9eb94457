// The HTTP server: listeners (plain or TLS; HTTP/1.1 and HTTP/2 on one port), the request
// pipeline and graceful shutdown. This is the module's public entry point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "common/result.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/server_options.hpp"
#include "server/service.hpp"
#include "server/tls.hpp"

namespace halvex::server {

// Builds the AppState from the options: parses `allowed_ips` (an invalid entry fails with the
// parse message) and logs "HTTP IP allowlist active" when it holds entries.
Result<std::shared_ptr<AppState>> make_app_state(ServerOptions options,
                                                 std::shared_ptr<HttpMetricsSink> metrics,
                                                 std::uint64_t memory_limit_bytes);

// The routes besides the API table: the dashboard endpoints (served only when
// `studio_enabled`) and the update-download route, plus the authentication slot.
struct ServerRoutes {
  Router api = api_router();
  Router studio;
  Router update;
  AuthHook auth;
};

class HttpServer {
 public:
  // Binds `api_addr` and starts serving on worker threads of its own: `bind`, then `serve`.
  static Result<std::unique_ptr<HttpServer>> start(std::shared_ptr<AppState> state,
                                                   ServerRoutes routes,
                                                   std::shared_ptr<const TlsConfig> tls = nullptr);
  // Binds and listens on `api_addr` without accepting yet (connections wait in the backlog);
  // returns the bind error.
  static Result<std::unique_ptr<HttpServer>> bind(std::shared_ptr<AppState> state,
                                                  ServerRoutes routes);
  // Starts accepting and serving, once. TLS is used when `tls` is given, or loaded from the
  // options when both tls_cert and tls_key are set; only one of them set is an error.
  Status serve(std::shared_ptr<const TlsConfig> tls = nullptr);
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // Stops accepting and tells every connection to finish: HTTP/1.1 closes after the response
  // in progress, HTTP/2 gets GOAWAY. Returns at once; any thread.
  void shutdown();
  // Waits until every connection has ended (bounded by the request time-out plus a grace
  // period), then stops the worker threads. Implies shutdown() when called first.
  void wait();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Builds the AppState and binds the server (`HttpServer::bind`): listening, not yet serving;
// or the error that stopped it (bad allow-list, bind failure). `update_status` becomes the
// AppState's.
Result<std::unique_ptr<HttpServer>> bind_http_server(
    ServerOptions options, std::shared_ptr<HttpMetricsSink> metrics,
    std::uint64_t memory_limit_bytes, ServerRoutes routes,
    std::shared_ptr<const UpdateStatus> update_status = nullptr);

// Serves until `shutdown` is requested, then stops accepting, runs `before_drain` (when given)
// while the requests under way go on and get their answers, drains the connections and returns.
void serve_until_shutdown(HttpServer& server, std::stop_token shutdown,
                          const std::function<void()>& before_drain = {});

}  // namespace halvex::server
