// A stand-in HTTP/1.1 server on a loopback port for the outgoing-call tests: it records
// each request and answers it as the test's responder says, one connection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::http_client::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct StubReply {
  int status = 200;
  std::string body;
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // When set, the body is sent as these pieces, `gap` apart, with no Content-Length: the
  // connection's end ends it (a streamed answer).
  std::vector<std::string> pieces{};
  std::chrono::milliseconds gap{0};
  std::string content_type = "application/json";
};

class StubHttpServer {
 public:
  // The responder gets each request and its number (0, 1, ...), on the server's thread.
  using Responder = std::function<StubReply(const StubRequest&, std::size_t)>;

  explicit StubHttpServer(Responder responder);
  ~StubHttpServer();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/v1/embeddings") const;
  // The requests received so far (copies).
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  Responder responder_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

// A port on which nothing listens (bound, then closed).
std::uint16_t closed_port();

}  // namespace halvex::http_client::testing
