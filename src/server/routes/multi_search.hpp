// POST /multi_search: up to 50 searches in one request, answered one by one or as one union.
#pragma once

#include <memory>

#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// Reads the request, merges the query-string defaults and the body's multi-search preset into
// every search, checks every search's collection against the request's key, then runs the
// searches on the data-parallel pool. The handler returns at once with a pending answer: a
// blocking-pool thread waits for the searches or for twice query_timeout_ms, whichever comes
// first, and answers. Searches left running after a time-out finish and are dropped.
Response multi_search_handler(std::shared_ptr<CollectionsState> collections, AppState& app,
                              Request& request);

void install_multi_search_route(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
