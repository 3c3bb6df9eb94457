// HTTP/1.1 requests read from bytes without a socket, by the parser and the feeding step the
// connections use: for the fuzz harness and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::server {

struct Http1Request {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // trailers after the head's
  std::string body;
  bool keep_alive = true;
};

struct Http1Reading {
  std::vector<Http1Request> requests;  // every request read whole, in order
  std::string error;                   // why reading stopped; empty when the bytes ran out
  bool too_large = false;              // the error is a field or head over its limit (431)
  bool malformed = false;              // the error is malformed framing (400)
  std::size_t most_buffered = 0;       // the most bytes held unparsed at any time
};

// Reads requests from the bytes of one connection, arriving in `pieces`, as a connection does:
// the head under `header_limit`, then the body (at most `body_limit` bytes) and its
// trailers. Stops at the first error or after a request that does not keep the connection.
Http1Reading read_http1_requests(std::span<const std::string_view> pieces, std::size_t header_limit,
                                 std::uint64_t body_limit);

}  // namespace halvex::server
