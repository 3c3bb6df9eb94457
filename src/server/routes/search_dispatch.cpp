// Where a search runs: on its I/O worker, or on the provider pool when it calls out.
#include "server/provider_pool.hpp"
#include "server/routes/llm_search.hpp"
#include "server/routes/search.hpp"

namespace halvex::server {

Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request) {
  if (!search_query_calls_provider(request.query)) return search_handler(collections, app, request);
  // The job's copy takes the body's share of the queued-body budget, given back when it starts.
  Request copy = request;
  request.queued_body.reset();
  return answer_on_provider_pool(std::move(copy), [&collections, &app](Request& r) {
    return search_handler(collections, app, r);
  });
}

}  // namespace halvex::server
