// The health, readiness and debug endpoints.
#pragma once

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

// GET /health: liveness, version, update notice and the two dashboard switches.
Response health_handler(AppState& app, bool allow_drop_collection);
// GET /health/ready: 200 when at least one collection's index holds documents, else 503.
Response health_ready_handler(const CollectionsState& collections);
// GET /debug: {"state":1,"version":...}.
Response debug_handler();
// GET /debug/malloc: a fixed plain text.
Response debug_malloc_handler();

}  // namespace halvex::server
