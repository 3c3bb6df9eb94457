// Fuzz harness: HTTP/1.1 requests read from the bytes of one connection, as the connections
// read them. Input: byte 0 picks the header limit (bit 0: 1 KiB, else 256 KiB) and seeds how
// the rest is cut into arriving pieces; the rest is what the client sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "server/http1_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex;
  if (size < 1) return 0;
  const std::size_t header_limit = (data[0] & 1) ? 1024 : 256 * 1024;
  const std::uint64_t body_limit = 1 << 20;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

  // The same bytes in one piece and in pieces of 1 to 64 bytes (a small generator seeded by
  // byte 0, so an input replays the same way).
  const std::string_view whole_piece[] = {bytes};
  const auto whole = server::read_http1_requests(whole_piece, header_limit, body_limit);
  std::vector<std::string_view> pieces;
  std::uint32_t state = data[0] | 0x100u;
  std::size_t largest = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + (state >> 16) % 64);
    pieces.push_back(bytes.substr(at, n));
    largest = std::max(largest, n);
    at += n;
  }
  const auto split = server::read_http1_requests(pieces, header_limit, body_limit);

  // What waits unparsed stays under the header limit plus one arriving piece.
  FUZZ_CHECK(split.most_buffered <= header_limit + largest);
  // How the bytes arrive changes no request read: both readings agree as far as both went,
  // and read the same requests when neither failed.
  const std::size_t common = std::min(whole.requests.size(), split.requests.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto& a = whole.requests[i];
    const auto& b = split.requests[i];
    FUZZ_CHECK(a.method == b.method && a.target == b.target && a.version == b.version);
    FUZZ_CHECK(a.headers == b.headers && a.body == b.body && a.keep_alive == b.keep_alive);
    FUZZ_CHECK(a.body.size() <= body_limit);
  }
  if (whole.error.empty() && split.error.empty()) {
    FUZZ_CHECK(whole.requests.size() == split.requests.size());
  }
  return 0;
}
