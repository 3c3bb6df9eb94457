// The collection-access decision in the route handlers' terms: the request's key checked by
// `services/collection_access`, a refusal answered as the handler answers it. Every handler
// that reads or writes collections goes through `authorize_request_collections` (or its
// one-name form `resolve_collection_name`) with all of them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter_node.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collection_access.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

using services::key_may_see;

// The names resolved and checked against the request's key for `action` (the route's action
// when empty), or 403 {"message": ...}.
std::expected<std::vector<std::string>, Response> authorize_request_collections(
    const CollectionsState& state, const Request& request, std::span<const std::string> names,
    std::string_view action = {});

// The one collection a /collections/{name} path names, resolved and checked as above.
std::expected<std::string, Response> resolve_collection_name(const CollectionsState& state,
                                                             const Request& request,
                                                             std::string_view name);

// True when the request's key may touch the collection `name` (any action).
bool key_may_access(const Request& request, std::string_view name);

// 403 "API key is not allowed to access this resource." when the request's key carries a
// document filter (services::key_filters_documents).
std::optional<Response> refuse_whole_collection_change(const Request& request);

// 403 "API key is not allowed to access this resource." when `curation_sets` names a set and
// the request's key may not read curation sets: attaching one needs the right to read it.
std::optional<Response> refuse_unreadable_curation_sets(
    const Request& request, const std::optional<std::vector<std::string>>& curation_sets);

// The request's key filter on the documents of a collection with `schema` (nullopt: none), or
// 400 with the parser's message.
std::expected<std::optional<filter::FilterNode>, Response> key_document_filter(
    const Request& request, const schema::Schema& schema);

}  // namespace halvex::server
