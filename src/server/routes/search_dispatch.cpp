// Where a search runs: on its I/O worker, or on the provider pool when it calls out.
#include "search/search_params.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/llm_search.hpp"
#include "server/routes/search.hpp"

namespace halvex::server {

Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request) {
  auto params = search::search_params_from_query(request.query);
  if (!params || !search_calls_provider(*params)) return search_handler(collections, app, request);
  auto pending = std::make_shared<PendingResponse>();
  // The job owns a copy of the request: the connection may time out and move on meanwhile.
  run_on_provider_pool([&collections, &app, copy = request, pending]() mutable {
    try {
      pending->complete(search_handler(collections, app, copy));
    } catch (...) {
      pending->complete(Response::text(500, "Internal Server Error"));
    }
  });
  Response r(0);
  r.pending = std::move(pending);
  return r;
}

}  // namespace halvex::server
