// POST and PUT /collections/{name}/documents/import-binary: a whole collection from one
// binary document file (its format: `services/import_binary.hpp`).
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

Response import_binary_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                               Request& request);

// Registers the handler for POST and PUT.
void install_import_binary_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
