// Where a search runs: on its I/O worker, or on a pool when it calls out or when searches
// already hold all the workers but one.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/auth_middleware.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/answer_later.hpp"
#include "server/routes/llm_search.hpp"
#include "server/routes/search.hpp"
#include "server/service.hpp"

namespace halvex::server {
namespace {

// Searches running on I/O workers now. One worker is always left to the connections and to
// GET /health, whatever the searches do: a search that would take it runs on the request pool.
std::atomic<std::size_t> g_searches_in_place{0};

// How long a search may hold the last free I/O worker: a few typical searches' time.
constexpr std::chrono::milliseconds kLastWorkerBudget{5};

std::size_t io_workers(const AppState& app) {
  const std::size_t configured = app.config ? app.config->worker_threads : 0;
  return configured != 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string request_pool_owner(const Request& request) {
  const auto* key = request.extension<auth::ResolvedKey>();
  if (key == nullptr) return {};
  if (key->kind == auth::ResolvedKey::Kind::Bootstrap) return "bootstrap";
  return "key " + std::to_string(key->key.id);
}

Response run_search_work(CollectionsState& collections, const AppState& app, Request& request,
                         std::function<Response(Request&)> handler, bool restartable) {
  struct Leave {
    ~Leave() { g_searches_in_place.fetch_sub(1, std::memory_order_acq_rel); }
  };
  const std::size_t workers = io_workers(app);
  const std::size_t in_place = g_searches_in_place.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (in_place < workers) {
    Leave leave;
    return handler(request);
  }
  const auto start = std::chrono::steady_clock::now();
  bool again = false;
  if (restartable && in_place == workers) {
    // The last free worker: most searches end within the budget and are answered here, as
    // before; one that needs longer gives the worker back and runs again on the pool, so the
    // worker is never held longer than the budget (and /health waits no longer).
    auto ran_out = std::make_shared<bool>(false);
    request.set_extension(SearchBudget{start + kLastWorkerBudget, ran_out});
    std::optional<Response> answered;
    {
      Leave leave;
      answered.emplace(handler(request));
    }
    // The budget was this run's: an answer made again later (HTTP/2) runs without it.
    request.set_extension(SearchBudget{});
    if (!*ran_out) return std::move(*answered);
    again = true;
  } else {
    g_searches_in_place.fetch_sub(1, std::memory_order_acq_rel);
  }
  // The job's copy of the request: the connection may time out and move on meanwhile. Its
  // body's share of the queued-body budget is given back when the job starts.
  auto copy = std::make_shared<Request>(request);
  copy->set_extension(SearchTakenAt{start, again});
  request.queued_body.reset();
  return answer_from_request_pool(
      collections,
      [copy, handler = std::move(handler)] {
        copy->queued_body.reset();
        // Its key as it is now that the search takes its thread: one deleted or expired while
        // the search waited in its key's line answers as a request sent with it now would.
        if (auto denial = check_key_again(*copy)) return std::move(*denial);
        return handler(*copy);
      },
      [](std::string_view) { return message_response(500, "Internal Server Error"); }, request.gone,
      request_pool_owner(request));
}

Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request) {
  if (search_query_calls_provider(request.query)) {
    // The job's copy takes the body's share of the queued-body budget, given back when it
    // starts.
    Request copy = request;
    request.queued_body.reset();
    return answer_on_provider_pool(std::move(copy), [&collections, &app](Request& r) {
      return search_handler(collections, app, r);
    });
  }
  return run_search_work(
      collections, app, request,
      [&collections, &app](Request& r) { return search_handler(collections, app, r); },
      /*restartable=*/true);
}

}  // namespace halvex::server
