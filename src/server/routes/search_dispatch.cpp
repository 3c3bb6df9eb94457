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
  // The job's copy takes the body's share of the queued-body budget, given back when it starts.
  Request copy = request;
  request.queued_body.reset();
  return answer_on_provider_pool(std::move(copy), [&collections, &app](Request& r) {
    return search_handler(collections, app, r);
  });
}

}  // namespace halvex::server
