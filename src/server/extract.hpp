// Request readers shared by every handler: path parameters, query strings and bodies.
//
// Their refusals are plain text ("text/plain; charset=utf-8"), never an ApiError, and each
// logs the event "rejecting request". Handlers return the Response of a refusal as it is.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

// A plain-text refusal with the "rejecting request" event.
Response reject(int status, std::string text);

// 415 "Expected request with `Content-Type: application/json`" unless the content type is
// application/json or another application type whose subtype ends in "+json".
std::optional<Response> check_json_content_type(const Request& request);

// Maps the error of reading a JSON body: a syntax error (BadRequest) gives 400 "Failed to
// parse the request body as JSON: ..."; a value of the wrong shape (InvalidData and others)
// gives 422 "Failed to deserialize the JSON body into the target type: ...".
Response json_body_refusal(const Error& error);

// 400 "Failed to deserialize query string: {reason}".
Response query_refusal(std::string_view reason);

// The body as a generic JSON value (content type checked; depth limited).
std::expected<boost::json::value, Response> json_value_body(const Request& request);

// The body as UTF-8 text; 400 "Request body didn't contain valid UTF-8: ..." otherwise.
std::expected<std::string_view, Response> text_body(const Request& request);

// The percent-decoded path parameter; 400 "Invalid URL: Invalid UTF-8 in `{name}`" when it
// does not decode to UTF-8, 500 when the route has no such parameter.
std::expected<std::string, Response> path_param(const Request& request, std::string_view name);

// Percent-decoding of a path segment: "+" stays a plus, a '%' not followed by two hex digits
// stays as written.
std::string percent_decode(std::string_view text);

}  // namespace halvex::server
