// Plain HTTP request and response records.
#include "server/http_types.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace halvex::server {

// Holds the behaviour behind the HTTP message records: header lookup, peer address formatting,
// request target splitting and hand-over of a finished response. Header names are matched through
// one ASCII case-insensitive comparison, so bytes outside A-Z must match exactly. A pending
// response joins a producer and a consumer that may arrive in either order; a mutex guards their
// shared state, and whichever side comes second runs the delivery callback.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Returns the first match in insertion order, or null. The pointer refers into entries_, so later
// changes to the headers can invalidate it.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

// Drops every entry with this name, duplicates included, so the new one ends up last. The views
// must not point into an entry being replaced, since remove destroys it before add copies.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Requests and responses carry a handful of headers: one allocation instead of four.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

PeerAddress PeerAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  PeerAddress p;
  std::copy(octets.begin(), octets.end(), p.bytes.begin());
  p.port = port;
  return p;
}

std::string PeerAddress::ip_string() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  // RFC 5952: lower-case hex, the longest run (>= 2) of zero groups shortened to "::".
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 gives best
    // 2, length 2, and prints as 2001:db8::1:0:0:1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return buf;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i supplies the last step past the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so no further colon is added.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string PeerAddress::to_string() const {
  if (!v6) {
    // Every request's key check names its peer: written in place, and "255.255.255.255:65535"
    // fits one buffer.
    char buf[24];
    char* end = buf;
    for (int i = 0; i < 4; ++i) {
      end = std::to_chars(end, buf + sizeof buf, bytes[i]).ptr;
      *end++ = i < 3 ? '.' : ':';
    }
    end = std::to_chars(end, buf + sizeof buf, port).ptr;
    // to_chars writes no terminator, so the end pointer bounds the text.
    return std::string(buf, end);
  }
  std::string ip = ip_string();
  std::string port_text = std::to_string(port);
  return "[" + ip + "]:" + port_text;
}

// Names compare case-sensitively here, unlike header names.
const std::string* Request::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return &v;
  }
  return nullptr;
}

void Request::set_target(std::string target_text) {
  target = std::move(target_text);
  auto q = target.find('?');
  // Splits at the first '?' only: "/a?x=1?y" gives path "/a" and query "x=1?y".
  query = q == std::string::npos ? std::string() : target.substr(q + 1);
  // An empty target or one starting with '?' yields "/"; without a '?', substr takes the whole
  // target.
  path = q == 0 || target.empty() ? std::string(1, '/') : target.substr(0, q);
}

Response Response::json(std::string body, int status) {
  Response r(status);
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r(status);
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

void PendingResponse::complete_from(std::move_only_function<Response()> make) {
  try {
    // If make throws, complete has not yet run, so the 500 below becomes the response.
    complete(make());
  } catch (...) {
    complete(Response::text(500, "Internal Server Error"));
  }
}

void PendingResponse::complete(Response response) {
  std::move_only_function<void(Response)> deliver;
  {
    std::lock_guard lock(mutex_);
    // The first completion wins; later ones are dropped.
    if (done_) return;
    done_ = true;
    if (!deliver_) {
      // No callback is registered yet, so the response waits for on_complete.
      ready_ = std::make_unique<Response>(std::move(response));
      return;
    }
    deliver = std::move(deliver_);
  }
  // Runs outside the lock, so the callback can call back into this object without deadlocking.
  deliver(std::move(response));
}

void PendingResponse::on_complete(std::move_only_function<void(Response)> deliver) {
  std::unique_ptr<Response> ready;
  {
    std::lock_guard lock(mutex_);
    if (!ready_) {
      deliver_ = std::move(deliver);
      return;
    }
    ready = std::move(ready_);
  }
  deliver(std::move(*ready));
}

}  // namespace halvex::server
