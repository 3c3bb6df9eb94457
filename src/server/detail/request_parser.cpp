// The connections' request parser: oversized fields as errors, bounded buffering.
#include "server/detail/request_parser.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <boost/system/errc.hpp>
#include <cstdint>
#include <exception>
#include <string_view>

namespace halvex::server::detail {

namespace http = boost::beast::http;

namespace {

// The first buffer of a kept body, and the size from which its buffers ask for huge pages:
// filling hundreds of megabytes page by page costs more than receiving them.
constexpr std::size_t kFirstBodyBytes = 64 * 1024;
constexpr std::size_t kHugePagesFrom = 8u << 20;

// Asks for transparent huge pages over the whole pages of [data, data + size).
void advise_huge_pages(char* data, std::size_t size) {
  const std::uintptr_t page = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void ReceivedBody::reader::grow(std::size_t need) {
  std::string& s = body_.bytes;
  std::size_t want = std::max({need, s.capacity() * 2, kFirstBodyBytes});
  if (body_.declared >= need && body_.declared < want)
    want = static_cast<std::size_t>(body_.declared);
  // A fresh string gets exactly `want` (reserve on the old one may round up to twice its
  // capacity, past the declared length).
  std::string fresh;
  fresh.reserve(want);
  if (fresh.capacity() >= kHugePagesFrom) advise_huge_pages(fresh.data(), fresh.capacity());
  fresh.append(s);
  s.swap(fresh);
}

RequestParser::RequestParser(std::uint32_t header_bytes) : header_bytes_(header_bytes) {
  header_limit(header_bytes);
  on_chunk_header(chunk_sizes_);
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

bool RequestParser::bare_line_feed_ahead(std::string_view unparsed) {
  if (!is_header_done() || !chunked() || is_done() || scan_.done) return false;
  // Inside a chunk's data the bytes are not lines.
  if (get().body().received < chunk_data_end_) return false;
  // The lines: the CRLF that ends a chunk's data, a chunk size; after a size of 0, the trailer
  // section up to its empty line.
  while (scan_.read < unparsed.size()) {
    const void* found =
        std::memchr(unparsed.data() + scan_.read, '\n', unparsed.size() - scan_.read);
    if (found == nullptr) {
      scan_.read = unparsed.size();
      break;
    }
    const std::size_t i = static_cast<const char*>(found) - unparsed.data();
    scan_.read = i + 1;
    if (i == 0 || unparsed[i - 1] != '\r') return true;
    const std::string_view text = unparsed.substr(scan_.line, i - 1 - scan_.line);
    scan_.line = i + 1;
    if (scan_.sized) {
      scan_.done = text.empty();  // the end of the trailer section
      if (scan_.done) return false;
      continue;
    }
    if (text.empty()) continue;  // the end of a chunk's data
    // A size other than 0 is followed by its data, whose bytes are not lines; one that is no
    // number is the parser's to refuse.
    const std::string_view digits = text.substr(0, text.find_first_of("; \t"));
    if (digits.empty() || digits.find_first_not_of('0') != std::string_view::npos) {
      scan_.done = true;
      return false;
    }
    scan_.sized = true;
  }
  return false;
}

void feed_request(RequestParser& parser, boost::beast::flat_buffer& buffer,
                  boost::beast::error_code& ec) {
  ec = {};
  const auto unparsed = [&] {
    return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  };
  // Beast 1.81 asserts (in builds with assertions) that a final chunk it waits on is seen
  // again with at least the 5 bytes of "0\r\n\r\n"; a chunked body always ends with them, so
  // fewer are kept until more arrive, unless a line of them already breaks the framing.
  if (parser.is_header_done() && parser.chunked() && buffer.size() < 5) {
    if (parser.bare_line_feed_ahead(unparsed())) ec = http::error::bad_line_ending;
    return;
  }
  try {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    parser.consumed(used);
  } catch (const std::exception&) {
    // Only an allocation can throw here (a body grown for the bytes received, a field
    // stored): the request fails, the connection goes on to close.
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    return;
  }
  if (ec == http::error::need_more) {
    ec = {};
    if (parser.bare_line_feed_ahead(unparsed())) {
      ec = http::error::bad_line_ending;
    } else if (buffer.size() >= parser.header_bytes()) {
      ec = http::error::header_limit;
    }
  }
}

bool malformed_framing(const boost::beast::error_code& ec) {
  if (!ec || ec.category() != http::make_error_code(http::error::bad_chunk).category()) {
    return false;
  }
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::header_limit &&
         ec != http::error::body_limit && ec != http::error::buffer_overflow;
}

}  // namespace halvex::server::detail
