// The filter of a document request (export) in the route handlers' terms: the request's own
// filter_by and its key's, as `services::document_request_filter` joins them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "filter/filter_node.hpp"
#include "schema/schema_def.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

// `text` is the request's filter_by, already trimmed; empty means none. A text that does not
// parse answers 400 with the parser's message, one that parses to nothing 400 "Invalid filter
// expression.". Nullopt when neither the request nor its key filters.
std::expected<std::optional<filter::FilterNode>, Response> document_request_filter(
    const Request& request, std::string_view text, const schema::Schema& schema);

// `s` without Unicode white space at either end.
std::string_view trim_filter_text(std::string_view s);
// The view would outlive the string: keep the text in a named string first.
std::string_view trim_filter_text(std::string&& s) = delete;

}  // namespace halvex::server
