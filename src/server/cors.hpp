// CORS settings from `cors_origins` and the headers they add to responses.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

struct CorsSettings {
  bool open = true;                  // ["*"]: every origin, method and header
  std::vector<std::string> origins;  // list shape: exact, byte-for-byte origins
};

// ["*"] gives the open shape; otherwise entries that are not valid header values are dropped.
// A list holding "*" beside other entries is refused.
Result<CorsSettings> build_cors_settings(const std::vector<std::string>& cors_origins);

// Adds the CORS headers and Vary to a response; `preflight` for the layer's own OPTIONS answer.
void apply_cors(const CorsSettings& cors, const Request& request, Response& response,
                bool preflight);

}  // namespace halvex::server
