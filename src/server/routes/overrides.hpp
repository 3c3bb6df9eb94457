// The /collections/{name}/overrides endpoints: fixed answers, no state of their own.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// Each handler first resolves `{name}` through the aliases and checks it, as written and as
// resolved, against the key (403 as every collection route); a name that exists nowhere is
// answered alike.
// GET /collections/{name}/overrides: {"overrides":[]} for any name.
Response list_overrides_handler(const CollectionsState& state, const Request& request);
// GET and DELETE /collections/{name}/overrides/{id}: 404 "Override `{}` not found.".
Response get_override_handler(const CollectionsState& state, const Request& request);
Response delete_override_handler(const CollectionsState& state, const Request& request);
// PUT /collections/{name}/overrides/{id}: 400 "Overrides are not supported."; the body is not
// read.
Response upsert_override_handler(const CollectionsState& state, const Request& request);

// Replaces the placeholders of the four override routes.
void install_override_routes(Router& router, std::shared_ptr<const CollectionsState> state);

}  // namespace halvex::server
