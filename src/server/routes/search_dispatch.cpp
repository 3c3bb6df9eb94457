// Where a search runs: on its I/O worker, or on the provider pool when it calls out.
#include "server/provider_pool.hpp"
#include "server/routes/llm_search.hpp"
#include "server/routes/search.hpp"

namespace halvex::server {

Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request) {
  if (!search_query_calls_provider(request.query)) return search_handler(collections, app, request);
  return answer_on_provider_pool(request, [&collections, &app](Request& copy) {
    return search_handler(collections, app, copy);
  });
}

}  // namespace halvex::server
