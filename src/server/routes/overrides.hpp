// The /collections/{name}/overrides endpoints: fixed answers, no state.
#pragma once

#include "server/http_types.hpp"
#include "server/router.hpp"

namespace halvex::server {

// GET /collections/{name}/overrides: {"overrides":[]} for any name.
Response list_overrides_handler(const Request& request);
// GET and DELETE /collections/{name}/overrides/{id}: 404 "Override `{}` not found.".
Response get_override_handler(const Request& request);
Response delete_override_handler(const Request& request);
// PUT /collections/{name}/overrides/{id}: 400 "Overrides are not supported."; the body is not
// read.
Response upsert_override_handler(const Request& request);

// Replaces the placeholders of the four override routes.
void install_override_routes(Router& router);

}  // namespace halvex::server
