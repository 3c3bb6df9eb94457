// document_request_filter.
#include "server/routes/document_filter.hpp"

#include <vector>

#include "auth/auth_middleware.hpp"
#include "filter/parser.hpp"
#include "search/sort_parser_text.hpp"
#include "server/api_error.hpp"

namespace halvex::server {
namespace {

std::expected<std::optional<filter::FilterNode>, Response> parse_one(std::string_view text,
                                                                     const schema::Schema& schema) {
  auto parsed = filter::parse_filter(text, schema);
  if (!parsed) {
    return std::unexpected(ApiError(ApiError::BadRequest, parsed.error().message).into_response());
  }
  if (!*parsed) {
    return std::unexpected(
        ApiError(ApiError::BadRequest, "Invalid filter expression.").into_response());
  }
  return std::move(*parsed);
}

}  // namespace

std::string_view trim_filter_text(std::string_view s) {
  return search::detail::trim_white_space(s);
}

std::expected<std::optional<filter::FilterNode>, Response> document_request_filter(
    const Request& request, std::string_view text, const schema::Schema& schema) {
  std::vector<filter::FilterNode> parts;
  // The request's own filter is checked first; the key's holds whatever the request asks.
  if (!text.empty()) {
    auto node = parse_one(text, schema);
    if (!node) return std::unexpected(std::move(node.error()));
    parts.push_back(std::move(**node));
  }
  if (const auto* key = request.extension<auth::ResolvedKey>()) {
    if (const auto* scoped = key->scoped_params(); scoped != nullptr && scoped->filter_by) {
      const std::string_view own = trim_filter_text(*scoped->filter_by);
      if (!own.empty()) {
        auto node = parse_one(own, schema);
        if (!node) return std::unexpected(std::move(node.error()));
        parts.push_back(std::move(**node));
      }
    }
  }
  if (parts.empty()) return std::nullopt;
  return filter::and_all(std::move(parts));
}

}  // namespace halvex::server
