// GET /collections/{name}/documents/search: the search of one collection.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/routes/collections_state.hpp"

namespace halvex::server {

struct AppState;

Response search_handler(CollectionsState& collections, AppState& app, Request& request);

// search_handler, moved to the provider pool and answered from there when the search calls
// out to a language model or an embeddings endpoint: no I/O worker waits on a provider.
Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request);

}  // namespace halvex::server
