// Request readers and their plain-text refusals.
#include "server/extract.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "common/utf8.hpp"

namespace halvex::server {

namespace {

// The value 0 to 15 of a hex digit in either case, or -1, which percent_decode takes as "not an
// escape".
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Response reject(int status, std::string text) {
  // Logged before the return below moves `text` away.
  log::debug("halvex::server", "rejecting request", {{"status", status}, {"reason", text}});
  return Response::text(status, std::move(text));
}

std::optional<Response> check_json_content_type(const Request& request) {
  const std::string* ct = request.headers.find("content-type");
  if (ct != nullptr) {
    // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json".
    // Without a ';', find gives npos and substr keeps the whole value.
    std::string type = lower(std::string_view(*ct).substr(0, ct->find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
    if (type == "application/json") return std::nullopt;
    if (type.starts_with("application/") && type.ends_with("+json")) return std::nullopt;
  }
  return reject(415, "Expected request with `Content-Type: application/json`");
}

Response json_body_refusal(const Error& error) {
  // The error's kind picks the status: BadRequest gives 400, any other kind 422.
  if (error.kind == ErrorKind::BadRequest) {
    return reject(400, "Failed to parse the request body as JSON: " + error.message);
  }
  return reject(422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

Response query_refusal(std::string_view reason) {
  return reject(400, fmt::format("Failed to deserialize query string: {}", reason));
}

std::expected<boost::json::value, Response> json_value_body(const Request& request) {
  // The content type is checked before the body is parsed, so a wrong or absent one gives 415 even
  // when the JSON is malformed too.
  if (auto refusal = check_json_content_type(request)) return std::unexpected(*refusal);
  // The exact reader: every double reads back to the value its text names.
  auto v = common::parse_json(request.body);
  if (!v) return std::unexpected(json_body_refusal(v.error()));
  return std::move(*v);
}

std::expected<std::string_view, Response> text_body(const Request& request) {
  if (!common::is_valid_utf8(request.body)) {
    return std::unexpected(
        reject(400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence"));
  }
  // The view borrows the request's body and must not outlive it.
  return std::string_view(request.body);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, and the second is read only if the first is valid.
    // "%2F" gives 2 * 16 + 15 = 47, a '/'; "%4" and "%zz" stay as written. Output is not decoded
    // again: "%2541" gives "%41".
    int a = s[i] == '%' && i + 2 < s.size() ? hex(s[i + 1]) : -1;
    int b = a >= 0 ? hex(s[i + 2]) : -1;
    if (b < 0) {
      out += s[i];  // not an escape: kept as written
      continue;
    }
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return out;
}

std::expected<std::string, Response> path_param(const Request& request, std::string_view name) {
  const std::string* raw = request.param(name);
  if (raw == nullptr) {
    return std::unexpected(reject(500, fmt::format("No path parameter `{}`", name)));
  }
  std::string decoded = percent_decode(*raw);
  // Checked after decoding, since plain ASCII escapes such as "%FF" can produce bytes that are not
  // UTF-8.
  if (!common::is_valid_utf8(decoded)) {
    return std::unexpected(reject(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
  }
  return decoded;
}

}  // namespace halvex::server
