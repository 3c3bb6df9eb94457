// GET /collections/{name}/documents/search: the search of one collection.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/routes/collections_state.hpp"

namespace halvex::server {

struct AppState;

Response search_handler(CollectionsState& collections, AppState& app, Request& request);

}  // namespace halvex::server
