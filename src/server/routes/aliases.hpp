// The /aliases endpoints, and the alias resolution of the /collections/{name} handlers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/collection_access.hpp"
#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

// GET /aliases: {"aliases":[{"collection_name":...,"name":...},...]}, unsorted.
Response list_aliases_handler(CollectionsState& state, Request& request);
// PUT /aliases/{name} with {"collection_name": ...}: 200 with the alias; 409 when a collection
// has the alias's name; 404 when the target is no collection (aliases are not followed);
// 500 when aliases.json could not be written (nothing changes then).
Response upsert_alias_handler(CollectionsState& state, AppState& app, Request& request);
// The alias routes touch the collections an alias points at: a key may read, create, re-point
// or delete only aliases whose old and new targets it may access (403 otherwise), and lists
// only those.
// GET /aliases/{name}: the alias; 404 "Alias `{}` not found.".
Response get_alias_handler(CollectionsState& state, Request& request);
// DELETE /aliases/{name}: the removed alias; 404 as above; 500 when aliases.json could not
// be written (the alias then stays).
Response delete_alias_handler(CollectionsState& state, AppState& app, Request& request);

// Replaces the placeholders of the four /aliases routes in `router`. `state->aliases` must
// be set.
void install_alias_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
