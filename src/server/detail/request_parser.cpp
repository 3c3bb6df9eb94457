// The connections' request parser: oversized fields as errors, bounded buffering.
#include "server/detail/request_parser.hpp"

#include <boost/system/errc.hpp>
#include <exception>

namespace halvex::server::detail {

namespace http = boost::beast::http;

RequestParser::RequestParser(std::uint32_t header_bytes) : header_bytes_(header_bytes) {
  header_limit(header_bytes);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  if (is_header_done()) {
    // A trailer field: name, ": ", value and CRLF count against the header limit.
    trailer_bytes_ += name_string.size() + value.size() + 4;
    if (trailer_bytes_ > header_bytes_) {
      ec = http::error::header_limit;
      return;
    }
  }
  get().insert(name, name_string, value);
}

void feed_request(RequestParser& parser, boost::beast::flat_buffer& buffer,
                  boost::beast::error_code& ec) {
  ec = {};
  // Beast 1.81 asserts (in builds with assertions) that a final chunk it waits on is seen
  // again with at least the 5 bytes of "0\r\n\r\n"; a chunked body always ends with them, so
  // fewer are kept until more arrive.
  if (parser.is_header_done() && parser.chunked() && buffer.size() < 5) return;
  try {
    buffer.consume(parser.put(buffer.data(), ec));
  } catch (const std::exception&) {
    // Only an allocation can throw here (a body reserved for its declared length, a field
    // stored): the request fails, the connection goes on to close.
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    return;
  }
  if (ec == http::error::need_more) {
    ec = {};
    if (buffer.size() >= parser.header_bytes()) ec = http::error::header_limit;
  }
}

}  // namespace halvex::server::detail
