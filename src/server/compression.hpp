// Response compression: gzip, deflate or zstd by the request's Accept-Encoding.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace halvex::server {

enum class Coding : std::uint8_t { Identity, Gzip, Deflate, Zstd };

// The coding the client prefers among gzip, deflate and zstd (highest q; ties go to the
// earlier one in the header); Identity when none is acceptable.
Coding choose_coding(std::string_view accept_encoding);

// The coding `response` goes out in for `request`: Identity when it is sent as it is (the
// client accepts no coding, or the response does not qualify: under 32 bytes, already
// encoded, gRPC, an event stream or an image other than SVG).
Coding answer_coding(const Request& request, const Response& response);

// Compresses the body in place in `coding` (a codec failure leaves it as it was). With
// `until`, the work stops once the clock passes it, read between pieces of 256 KiB: false,
// the response left as it was.
bool compress_body(Response& response, Coding coding,
                   std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// compress_body in the coding answer_coding chooses. An answer compressed already (its
// content-encoding set) is left as it is.
void compress_response(const Request& request, Response& response);

// Raw codecs (nullopt on a codec failure); `zlib_wrapper` selects "deflate" over "gzip".
std::optional<std::string> gzip_compress(std::string_view data, bool zlib_wrapper);
std::optional<std::string> zstd_compress(std::string_view data);

}  // namespace halvex::server
