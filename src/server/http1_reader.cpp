// HTTP/1.1 requests read from bytes given in pieces, the way a connection reads them.
#include "server/http1_reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "server/detail/request_parser.hpp"

namespace halvex::server {

namespace http = boost::beast::http;

Http1Reading read_http1_requests(std::span<const std::string_view> pieces, std::size_t header_limit,
                                 std::uint64_t body_limit) {
  Http1Reading out;
  boost::beast::flat_buffer buffer;
  std::size_t next = 0;
  // Appends the next piece; false once none is left.
  auto more = [&] {
    if (next == pieces.size()) return false;
    const std::string_view piece = pieces[next++];
    if (piece.empty()) return true;  // an empty buffer prepares no memory to copy into
    auto dst = buffer.prepare(piece.size());
    std::memcpy(dst.data(), piece.data(), piece.size());
    buffer.commit(piece.size());
    out.most_buffered = std::max(out.most_buffered, buffer.size());
    return true;
  };
  for (;;) {
    auto parser = std::make_unique<detail::RequestParser>(
        static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
    parser->body_limit(boost::none);
    boost::beast::error_code ec;
    bool body_phase = false;
    while (!parser->is_done()) {
      if (buffer.size() > 0) {
        detail::feed_request(*parser, buffer, ec);
        if (ec) break;
        if (!body_phase && parser->is_header_done()) {
          body_phase = true;
          // The connection refuses a declared length over the limit before reading the body.
          if (const auto declared = parser->content_length(); declared && *declared > body_limit) {
            out.error = "body limit exceeded";
            return out;
          }
          parser->body_limit(body_limit);
          parser->eager(true);
          continue;
        }
        if (parser->is_done()) break;
      }
      if (!more()) return out;
    }
    if (ec) {
      out.error = ec.message();
      out.too_large = ec == http::error::header_limit;
      out.malformed = detail::malformed_framing(ec);
      return out;
    }
    const auto& msg = parser->get();
    Http1Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = msg.body().bytes;
    req.keep_alive = parser->keep_alive();
    out.requests.push_back(std::move(req));
    if (!out.requests.back().keep_alive) return out;
  }
}

}  // namespace halvex::server
