// Which collections a request may touch, and which documents a scoped key may see. Every
// handler that reads or writes collections goes through `authorize_request_collections`
// (or its one-name form `resolve_collection_name`) with all of them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "filter/filter_node.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::schema {
struct Schema;
struct TypedDocument;
}  // namespace halvex::schema

namespace halvex::server {

// Resolves each name one step through the aliases and checks every name, as written and as
// resolved, against the request's key for `action` (the route's action when empty). The
// resolved names in order, or 403 {"message": ...}.
std::expected<std::vector<std::string>, Response> authorize_request_collections(
    const CollectionsState& state, const Request& request, std::span<const std::string> names,
    std::string_view action = {});

// The same decision for a caller that answers in its own form: the resolved names, or the
// key's denial with its message.
std::expected<std::vector<std::string>, auth::AuthDenial> authorize_key_collections(
    const CollectionsState& state, const auth::ResolvedKey* key, std::span<const std::string> names,
    std::string_view action);

// The one collection a /collections/{name} path names, resolved and checked as above.
std::expected<std::string, Response> resolve_collection_name(const CollectionsState& state,
                                                             const Request& request,
                                                             std::string_view name);

// True when the request's key may touch the collection `name` (any action): the filter of
// server-wide reads that list collections or what belongs to them.
bool key_may_access(const Request& request, std::string_view name);

// 403 "API key is not allowed to access this resource." when the request's key carries a
// document filter: such a key writes only documents inside it and changes no collection as a
// whole (truncation, replacing a whole index, dropping or re-pointing a name).
std::optional<Response> refuse_whole_collection_change(const Request& request);

// The filter a scoped key puts on the documents of a collection with `schema`: nullopt when
// the request's key restricts nothing. A key filter that does not parse for this collection
// answers 400 with the parser's message, as a search with it would.
std::expected<std::optional<filter::FilterNode>, Response> key_document_filter(
    const Request& request, const schema::Schema& schema);

// False when a key filter is given and the document does not satisfy it.
bool key_may_see(const std::optional<filter::FilterNode>& key_filter,
                 const schema::TypedDocument& doc);

}  // namespace halvex::server
