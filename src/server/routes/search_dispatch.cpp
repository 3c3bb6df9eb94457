// Where a collection search runs: on the provider pool when it calls out, else as every
// search does (server/search_run).
#include <string>
#include <utility>

#include "server/app_state.hpp"
#include "server/compression.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/llm_search.hpp"
#include "server/routes/search.hpp"
#include "server/search_run.hpp"
#include "server/service.hpp"

namespace halvex::server {

Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request) {
  if (search_query_calls_provider(request.query)) {
    // The job's copy takes the body's share of the queued-body budget, given back when it has
    // answered.
    Request copy = request;
    request.queued_body.reset();
    // Its answer is compressed there too, not on the connection's worker.
    return answer_on_provider_pool(std::move(copy), [&collections, &app](Request& r) {
      // Its key as it is now that the search takes its provider thread: one deleted or expired
      // while the search waited answers as a request sent with it now would.
      if (auto denial = check_key_again(r)) return std::move(*denial);
      Response answer = search_handler(collections, app, r);
      compress_response(r, answer);
      return answer;
    });
  }
  return run_search_work(
      collections, app, request,
      [&collections, &app](Request& r) { return search_handler(collections, app, r); },
      /*restartable=*/true);
}

}  // namespace halvex::server
