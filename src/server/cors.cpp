// CORS settings and response headers.
#include "server/cors.hpp"

#include <algorithm>

namespace halvex::server {

namespace {

// Tab and bytes from 128 up pass, and so does an empty string; other control bytes, CR and LF
// among them, and DEL fail. The cast matters where char is signed: bytes from 128 up would be
// negative and fail the `< 32` test.
bool valid_header_value(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 32 && u != '\t') || u == 127;
  });
}

}  // namespace

Result<CorsSettings> build_cors_settings(const std::vector<std::string>& cors_origins) {
  CorsSettings s;
  // An empty list does not stop here: it gives the closed shape with no origins, which matches no
  // request.
  if (cors_origins.size() == 1 && cors_origins[0] == "*") return s;
  s.open = false;
  for (const std::string& o : cors_origins) {
    if (o == "*") {
      return fail(ErrorKind::BadRequest,
                  "invalid cors_origins: \"*\" cannot be combined with other origins");
    }
    if (valid_header_value(o)) s.origins.push_back(o);
  }
  return s;
}

void apply_cors(const CorsSettings& cors, const Request& request, Response& response,
                bool preflight) {
  if (cors.open) {
    response.headers.set("access-control-allow-origin", "*");
    if (preflight) {
      response.headers.set("access-control-allow-methods", "*");
      response.headers.set("access-control-allow-headers", "*");
    } else {
      response.headers.set("access-control-expose-headers", "*");
    }
  } else if (const std::string* origin = request.headers.find("origin")) {
    // The comparison is exact, so an origin differing in case or by a trailing slash gets no
    // allow-origin header.
    if (std::find(cors.origins.begin(), cors.origins.end(), *origin) != cors.origins.end()) {
      response.headers.set("access-control-allow-origin", *origin);
    }
  }
  // Added even when no origin matched, so that a cache does not reuse one origin's answer for
  // another.
  response.headers.add("vary",
                       "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace halvex::server
