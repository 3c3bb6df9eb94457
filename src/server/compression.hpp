// Response compression: gzip, deflate or zstd by the request's Accept-Encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace halvex::server {

enum class Coding : std::uint8_t { Identity, Gzip, Deflate, Zstd };

// The coding the client prefers among gzip, deflate and zstd (highest q; ties go to the
// earlier one in the header); Identity when none is acceptable.
Coding choose_coding(std::string_view accept_encoding);

// Compresses the body in place when the response qualifies: 32 bytes or more, not already
// encoded, and not gRPC, an event stream or an image other than SVG.
void compress_response(const Request& request, Response& response);

// Raw codecs (nullopt on a codec failure); `zlib_wrapper` selects "deflate" over "gzip".
std::optional<std::string> gzip_compress(std::string_view data, bool zlib_wrapper);
std::optional<std::string> zstd_compress(std::string_view data);

}  // namespace halvex::server
