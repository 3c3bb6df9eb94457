// document_request_filter: the request's key handed to the service's.
#include "server/routes/document_filter.hpp"

#include "auth/auth_middleware.hpp"
#include "search/sort_parser_text.hpp"
#include "server/api_error.hpp"
#include "services/documents_by_filter.hpp"

namespace halvex::server {

// Connects the route handlers to the service that builds document filters. It passes on the
// request's resolved key with the text and schema, and turns a service error into a finished
// answer, while an empty optional goes through as success.
std::string_view trim_filter_text(std::string_view s) {
  return search::detail::trim_white_space(s);
}

std::expected<std::optional<filter::FilterNode>, Response> document_request_filter(
    const Request& request, std::string_view text, const schema::Schema& schema) {
  auto filter =
      services::document_request_filter(request.extension<auth::ResolvedKey>(), text, schema);
  if (!filter) return std::unexpected(ApiError::from(filter.error()).into_response());
  return std::move(*filter);
}

}  // namespace halvex::server
