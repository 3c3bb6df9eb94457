// A blocking raw-socket HTTP/1.1 client and helpers for in-process server tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace halvex::server::testing {

// Sends one HTTP request over a fresh loopback connection and splits the reply into status,
// headers and body. request builds the text, send_raw connects, writes and reads to the end of the
// stream, and parse_response cuts up what came. The end of the reply is known only by the server
// closing, which is why request asks for "Connection: close". run_command stands apart and only
// captures a shell command's output.
struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;

  // Names are stored in lower case, so `name` must be too. An absent header and an empty one both
  // give an empty string; has() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// The caller owns the returned descriptor and closes it; -1 means no connection.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without a blank line after the headers, the result keeps status 0 and only `raw` is filled. The
// body is taken as it arrived: chunked framing is not decoded and Content-Length is not compared.
inline RawResponse parse_response(const std::string& raw, bool head = false) {
  RawResponse r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head_text = raw.substr(0, end);
  std::size_t pos = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, pos);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, the shortest line that holds
  // one.
  if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
  while (pos != std::string::npos) {
    std::size_t next = head_text.find("\r\n", pos + 2);
    // `pos` is at the CRLF before this line, so the text starts 2 further on and the length leaves
    // those 2 out.
    std::string line =
        head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    pos = next;
  }
  if (!head) r.body = raw.substr(end + 4);
  return r;
}

// Sends `request` as is and reads until the server closes the connection.
inline RawResponse send_raw(std::uint16_t port, const std::string& request, bool head = false) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  std::size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // Stops writing but goes on to read: a server may answer and close before it has taken the
    // whole request.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_response(raw, head);
}

// One request with "Connection: close"; `extra` holds further header lines ending in CRLF.
inline RawResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& extra = "", const std::string& body = "") {
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra;
  // POST and PUT state a length even for an empty body, so the server can tell that nothing
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return send_raw(port, req, method == "HEAD");
}

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace halvex::server::testing
