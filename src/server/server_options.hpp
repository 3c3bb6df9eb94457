// The settings the HTTP server reads, and the sink for its per-route request metric.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::server {

struct ServerOptions {
  std::string api_addr = "0.0.0.0:8108";  // "host:port"; IPv6 as "[::1]:8108"
  std::vector<std::string> cors_origins = {"*"};
  std::uint64_t max_http_body_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t query_timeout_ms = 10000;  // requests time out after 3x this
  std::uint64_t max_answer_bytes = 64ull << 20;  // one search answer (a multi-search's together)
  // What answers built and not yet taken by their clients hold, all connections together; one
  // key's at most half of it (server/unread_answers.hpp).
  std::uint64_t max_unread_answer_bytes = 512ull << 20;
  std::uint64_t slow_query_ms = 0;
  std::string allowed_ips;  // comma-separated addresses and CIDR ranges; empty admits all
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  bool studio_enabled = true;
  std::optional<std::string> studio_dir;

  // Limits of this server's own (not configuration keys).
  std::size_t max_connections = 10000;  // plain and TLS together
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // A connection that sends no complete request head within this time is closed (also while
  // idle between keep-alive requests), so that silent clients do not hold connection slots.
  std::chrono::milliseconds header_read_timeout{60000};
  std::size_t worker_threads = 0;  // 0: one per core
  std::uint32_t max_header_bytes = 256 * 1024;
};

// Where the request-context layer counts requests (`halvex_http_requests`). Called on worker
// threads, concurrently.
class HttpMetricsSink {
 public:
  virtual ~HttpMetricsSink() = default;
  // `method` is one of the standard method names or "OTHER"; `path` is a route pattern
  // ("/collections/{name}/documents/search") or "unmatched".
  virtual void count_http_request(std::string_view method, std::string_view path) = 0;
};

}  // namespace halvex::server
