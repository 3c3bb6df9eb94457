// The /aliases endpoints, and the alias resolution of the /collections/{name} handlers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/routes/collections_state.hpp"

namespace halvex::server {

struct AppState;

// The collection a /collections/{name} path names: `name` resolved one step through the
// aliases. When it names an alias, the request's key must allow the target collection too
// (the authentication checked only the name in the path): 403 {"message": ...} otherwise.
std::expected<std::string, Response> resolve_collection_name(const CollectionsState& state,
                                                             const Request& request,
                                                             std::string_view name);

// GET /aliases: {"aliases":[{"collection_name":...,"name":...},...]}, unsorted.
Response list_aliases_handler(CollectionsState& state, Request& request);
// PUT /aliases/{name} with {"collection_name": ...}: 200 with the alias; 409 when a collection
// has the alias's name; 404 when the target is no collection (aliases are not followed);
// 500 when aliases.json could not be written (nothing changes then).
Response upsert_alias_handler(CollectionsState& state, AppState& app, Request& request);
// GET /aliases/{name}: the alias; 404 "Alias `{}` not found.".
Response get_alias_handler(CollectionsState& state, Request& request);
// DELETE /aliases/{name}: the removed alias; 404 as above; 500 when aliases.json could not
// be written (the alias then stays).
Response delete_alias_handler(CollectionsState& state, Request& request);

// Replaces the placeholders of the four /aliases routes in `router`. `state->aliases` must
// be set.
void install_alias_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
