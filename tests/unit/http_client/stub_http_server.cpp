// StubHttpServer: blocking sockets, one thread, "Connection: close" after every answer.
#include "stub_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace halvex::http_client::testing {
namespace {

int open_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so several servers can run side by side. The
  // getsockname call below finds out which one it picked.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take just part of the data, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error return; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away (time-out, body too long)
    sent += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Leading white space only: tests compare values such as "Bearer " exactly.
std::string trim_front(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Reads one request; false when the connection closed or stalled before it was complete.
bool read_request(int fd, StubRequest& out) {
  std::string data;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  // The head may arrive split over several reads, so the whole buffer is searched again after each
  // one.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // The view ends before the blank line, so the last header line has no "\r\n" after it. It points
  // into `data`, which must stay unchanged while the head is parsed.
  std::string_view head(data.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  // For "POST /v1 HTTP/1.1", sp1 is 4 and sp2 is 8, so the target is the 3 characters from
  // position 5: "/v1".
  const auto sp2 = request_line.find(' ', sp1 + 1);
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(pos, next - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower(std::string(line.substr(0, colon)));
      std::string value = trim_front(line.substr(colon + 1));
      if (name == "content-length") content_length = std::stoul(value);
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = next + 2;
  }
  // The last read of the head may have brought part of the body along; the loop below fetches the
  // rest.
  out.body = data.substr(head_end + 4);
  while (out.body.size() < content_length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  const std::string key = lower(std::string(name));
  // Stored names are already lower case, so folding the wanted name is enough. The first of
  // several equal headers wins.
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

StubHttpServer::StubHttpServer(Responder responder) : responder_(std::move(responder)) {
  // The listener must exist before the thread starts, since serve() accepts on it. It also makes
  // port() and url() valid once the constructor returns.
  listen_fd_ = open_listener(port_);
  thread_ = std::thread([this] { serve(); });
}

StubHttpServer::~StubHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a handler which has just tested the flag, but is not yet asleep,
    // cannot miss the notification.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  // Joining before the close keeps serve() from calling accept4 on a closed descriptor.
  thread_.join();
  ::close(listen_fd_);
}

std::string StubHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<StubRequest> StubHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StubHttpServer::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    timeval tv{5, 0};  // a stalled client never blocks the server for long
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void StubHttpServer::handle(int fd) {
  StubRequest request;
  if (!read_request(fd, request)) return;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = requests_.size();
    // Recorded before the answer, so a test sees the request even if its client gave up waiting.
    // The lock is released before the responder runs, so the responder may call requests().
    requests_.push_back(request);
  }
  const StubReply reply = responder_(request, index);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  if (!reply.pieces.empty()) {
    out += "Connection: close\r\n\r\n";
    // The head goes out on its own, so the client sees the status before the first gap has passed.
    send_all(fd, out);
    for (const auto& piece : reply.pieces) {
      if (reply.gap.count() > 0) {
        std::unique_lock lock(mutex_);
        // True means the server is stopping: the remaining pieces are dropped and serve() closes
        // the connection.
        if (stop_cv_.wait_for(lock, reply.gap, [this] { return stopping_.load(); })) return;
      }
      send_all(fd, piece);
    }
    return;
  }
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  send_all(fd, out);
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  const int fd = open_listener(port);
  ::close(fd);
  return port;
}

}  // namespace halvex::http_client::testing
