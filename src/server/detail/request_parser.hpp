// The HTTP/1.1 request parser of the connections: Beast's parser with its throwing paths
// turned into errors, and the step that feeds it received bytes. Included only by .cpp files
// of this module: it pulls in Beast.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <limits>

namespace halvex::server::detail {

// Beast keeps a field's name and value lengths in 16 bits and throws for a longer one (a
// header or a chunked trailer of 64 KiB): such a field is a header_limit error here, answered
// 431, never an exception out of the connection. Beast bounds the head by its header limit but
// not the trailer section: that is held to the same limit here.
class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  static constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

  explicit RequestParser(std::uint32_t header_bytes);
  // The header limit: the most bytes of a head, of a trailer section, and of anything held
  // unparsed while the body is read.
  std::size_t header_bytes() const { return header_bytes_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  std::size_t header_bytes_;
  std::size_t trailer_bytes_ = 0;
};

// Gives `parser` the bytes buffered in `buffer` and consumes what it used. `need_more` is
// cleared, so a clear `ec` with the parser not done means "read more". Bytes the parser
// cannot use yet (a head, a chunk line or a trailer still incomplete) are held to the header
// limit: beyond it the error is header_limit. Never throws: a failure to allocate is an error
// like any other.
void feed_request(RequestParser& parser, boost::beast::flat_buffer& buffer,
                  boost::beast::error_code& ec);

}  // namespace halvex::server::detail
