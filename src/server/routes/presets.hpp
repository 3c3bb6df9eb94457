// The /presets endpoints.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/admin_state.hpp"

namespace halvex::server {

// GET /presets: {"presets":[...]}, unsorted.
Response list_presets_handler(AdminState& state, const Request& request);
// PUT /presets/{id} with {"id"?, "value"}: the preset as stored under the path id; 500
// "Failed to persist presets: {}" when presets.json could not be written (nothing changes).
Response upsert_preset_handler(AdminState& state, const Request& request);
// GET /presets/{id}: the preset; 404 "Preset `{}` not found.".
Response get_preset_handler(AdminState& state, const Request& request);
// DELETE /presets/{id}: {"id":...}; 404 as above; 500 as for PUT (the preset then stays).
Response delete_preset_handler(AdminState& state, const Request& request);

// Replaces the placeholders of the four /presets routes. `state->presets` must be set.
void install_preset_routes(Router& router, std::shared_ptr<AdminState> state);

}  // namespace halvex::server
