// GET /collections/{name}/documents/search: the search of one collection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "collection/collection.hpp"
#include "common/result.hpp"
#include "schema/schema_def.hpp"
#include "search/request_building.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"
#include "server/http_types.hpp"
#include "server/search_run.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"
#include "services/search_road.hpp"

namespace halvex::search {
class AnswerBudget;
}

namespace halvex::server {

struct AppState;

Response search_handler(CollectionsState& collections, AppState& app, Request& request);

// search_handler, moved to the provider pool and answered from there when the search calls
// out to a language model or an embeddings endpoint: no I/O worker waits on a provider. Run
// otherwise as run_search_work (server/search_run.hpp) runs a search, restartable: so that
// GET /health and the connections always have a worker.
Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request);

}  // namespace halvex::server
