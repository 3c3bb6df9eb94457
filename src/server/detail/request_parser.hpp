// The HTTP/1.1 request parser of the connections: Beast's parser with its throwing paths
// turned into errors, and the step that feeds it received bytes. Included only by .cpp files
// of this module: it pulls in Beast.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace halvex::server::detail {

// A request body as it arrives. Its buffer grows with the bytes received, never by the length
// the client declared: at most twice what has arrived (and never past the declared length), so
// a length declared and not sent holds nothing. A body its route does not keep (`keep` false)
// is counted and dropped, never stored.
struct ReceivedBody {
  struct value_type {
    std::string bytes;
    bool keep = true;
    std::uint64_t declared = 0;  // the Content-Length, 0 when none
    std::uint64_t received = 0;  // kept or dropped
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      body_.declared = length.value_or(0);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t extra = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) extra += b.size();
      body_.received += extra;
      if (!body_.keep || extra == 0) return extra;
      std::string& s = body_.bytes;
      const std::size_t size = s.size();
      if (extra > s.max_size() - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      if (size + extra > s.capacity()) grow(size + extra);
      s.resize_and_overwrite(size + extra, [&](char* p, std::size_t) {
        char* dest = p + size;
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
          std::memcpy(dest, b.data(), b.size());
          dest += b.size();
        }
        return size + extra;
      });
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // Room for at least `need` bytes: twice the buffer so far (copies stay linear), no more
    // than the declared length.
    void grow(std::size_t need);

    value_type& body_;
  };
};

// Beast keeps a field's name and value lengths in 16 bits and throws for a longer one (a
// header or a chunked trailer of 64 KiB): such a field is a header_limit error here, answered
// 431, never an exception out of the connection. Beast bounds the head by its header limit but
// not the trailer section: that is held to the same limit here.
class RequestParser final : public boost::beast::http::request_parser<ReceivedBody> {
 public:
  static constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

  explicit RequestParser(std::uint32_t header_bytes);
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;
  // The header limit: the most bytes of a head, of a trailer section, and of anything held
  // unparsed while the body is read.
  std::size_t header_bytes() const { return header_bytes_; }
  // In a chunked body whose chunks' data has all arrived so far, whether the lines that
  // `unparsed` (the bytes not yet parsed) begins with hold one ended by a bare LF before any
  // chunk data. Beast looks for CRLF alone and would wait for one that never comes. Reads each
  // byte once while the unparsed bytes only grow; consumed() starts again.
  bool bare_line_feed_ahead(std::string_view unparsed);
  // The parser used `n` bytes of the unparsed ones.
  void consumed(std::size_t n) {
    if (n != 0) scan_ = {};
  }

 private:
  // How far bare_line_feed_ahead has read the unparsed bytes.
  struct LineScan {
    std::size_t read = 0;  // bytes read
    std::size_t line = 0;  // where the line being read begins
    bool sized = false;    // a chunk size of 0 has been read: the trailer section follows
    bool done = false;     // nothing more to look for until bytes are consumed
  };

  // Counts each chunk's declared size (Beast's chunk-header callback).
  struct ChunkSizes {
    RequestParser* parser;
    void operator()(std::uint64_t size, boost::beast::string_view, boost::beast::error_code& ec) {
      ec = {};
      auto& end = parser->chunk_data_end_;
      end = size > UINT64_MAX - end ? UINT64_MAX : end + size;
    }
  };

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  std::size_t header_bytes_;
  std::size_t trailer_bytes_ = 0;
  std::uint64_t chunk_data_end_ = 0;  // the chunk data declared so far
  ChunkSizes chunk_sizes_{this};
  LineScan scan_;
};

// Gives `parser` the bytes buffered in `buffer` and consumes what it used. `need_more` is
// cleared, so a clear `ec` with the parser not done means "read more". Bytes the parser
// cannot use yet (a head, a chunk line or a trailer still incomplete) are held to the header
// limit: beyond it the error is header_limit. Never throws: a failure to allocate is an error
// like any other.
void feed_request(RequestParser& parser, boost::beast::flat_buffer& buffer,
                  boost::beast::error_code& ec);

// Whether `ec`, from feeding a request, is bytes that break HTTP/1.1's framing (a bad chunk
// line, a chunk size past 64 bits among them, a chunk line or trailer ended by a bare LF, or a
// bad trailer): answered 400 before the connection closes. Limits (header_limit, body_limit)
// and the end of the stream are not.
bool malformed_framing(const boost::beast::error_code& ec);

}  // namespace halvex::server::detail
