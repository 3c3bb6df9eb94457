// Where a search runs: on its I/O worker, or on the request pool when searches already hold
// all the workers but one (the last one within a budget).
#include "server/search_run.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auth/auth_middleware.hpp"
#include "common/allocator.hpp"
#include "search/answer_budget.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/compression.hpp"
#include "server/service.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {
namespace {

// Searches running on I/O workers now. One worker is always left to the connections and to
// GET /health, whatever the searches do: a search that would take it runs on the request pool.
std::atomic<std::size_t> g_searches_in_place{0};

// How long a search may hold the last free I/O worker: a few typical searches' time.
constexpr std::chrono::milliseconds kLastWorkerBudget{5};

// The budget's end for a search that took the last worker at `start`. Test seam:
// HALVEX_TEST_LAST_WORKER_BUDGET_MS sets the budget, so that a test decides whether a search
// stays on that worker by what the code does, not by how fast the machine is: "0" has every
// such search pass it at once, a large value none.
std::chrono::steady_clock::time_point last_worker_budget_end(
    std::chrono::steady_clock::time_point start) {
  static const std::optional<std::uint64_t> budget_ms = []() -> std::optional<std::uint64_t> {
    const char* v = std::getenv("HALVEX_TEST_LAST_WORKER_BUDGET_MS");
    if (v == nullptr || *v == '\0') return std::nullopt;
    const std::string_view text(v);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return ms;
  }();
  if (!budget_ms) return start + kLastWorkerBudget;
  if (*budget_ms == 0) return std::chrono::steady_clock::time_point::min();
  // Saturating: a test's "never" is far past any search's time-out.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - start);
  if (*budget_ms >= static_cast<std::uint64_t>(room.count())) {
    return std::chrono::steady_clock::time_point::max();
  }
  return start + std::chrono::milliseconds(*budget_ms);
}

std::size_t io_workers(const AppState& app) {
  const std::size_t configured = app.config ? app.config->worker_threads : 0;
  return configured != 0 ? configured : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::uint64_t max_answer_bytes(const AppState& app) {
  return app.config ? app.config->max_answer_bytes : ServerOptions{}.max_answer_bytes;
}

void release_answer_memory(const search::AnswerBudget& budget) {
  constexpr std::uint64_t kMuch = 8 << 20;
  if (budget.used() >= std::min(kMuch, budget.limit())) {
    common::release_free_memory_when_quiet(std::chrono::seconds(1));
  }
}

std::string request_pool_owner(const Request& request) {
  const auto* key = request.extension<auth::ResolvedKey>();
  if (key == nullptr) return {};
  if (key->kind == auth::ResolvedKey::Kind::Bootstrap) return "bootstrap";
  return "key " + std::to_string(key->key.id);
}

namespace {

// `answer`, compressed on the request pool and answered from there: its compression passed the
// budget of the last free worker.
Response compress_on_pool(CollectionsState& collections, const Request& request, Response answer,
                          Coding coding) {
  auto pending = std::make_shared<PendingResponse>();
  auto held = std::make_shared<Response>(std::move(answer));
  collections.run_for_request(
      [pending, held, coding] {
        pending->complete_from([&] {
          compress_body(*held, coding);
          return std::move(*held);
        });
      },
      request.gone, request_pool_owner(request));
  Response later(0);
  later.pending = std::move(pending);
  return later;
}

}  // namespace

Response run_search_work(CollectionsState& collections, const AppState& app, Request& request,
                         std::function<Response(Request&)> handler, bool restartable) {
  struct Leave {
    ~Leave() { g_searches_in_place.fetch_sub(1, std::memory_order_acq_rel); }
  };
  const std::size_t workers = io_workers(app);
  const std::size_t in_place = g_searches_in_place.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (in_place < workers) {
    Leave leave;
    Response answer = handler(request);
    compress_response(request, answer);
    return answer;
  }
  const auto start = std::chrono::steady_clock::now();
  FirstRun first;
  if (restartable && in_place == workers) {
    // The last free worker: most searches end within the budget and are answered here, as
    // before; one that needs longer, in any step up to its answer's compression, gives the
    // worker back and goes on on the pool, so the worker is never held much longer than the
    // budget (and /health waits no longer).
    const auto until = last_worker_budget_end(start);
    auto run = std::make_shared<FirstRun>();
    request.set_extension(SearchBudget{until, run});
    std::optional<Response> answered;
    std::optional<Coding> late_coding;
    {
      Leave leave;
      answered.emplace(handler(request));
      if (!run->ran_out) {
        const Coding coding = answer_coding(request, *answered);
        if (!compress_body(*answered, coding, until)) late_coding = coding;
      }
    }
    // The budget was this run's: an answer made again later (HTTP/2) runs without it.
    request.set_extension(SearchBudget{});
    if (late_coding) {
      return compress_on_pool(collections, request, std::move(*answered), *late_coding);
    }
    if (!run->ran_out) return std::move(*answered);
    first = *run;
  } else {
    g_searches_in_place.fetch_sub(1, std::memory_order_acq_rel);
  }
  // The job's copy of the request: the connection may time out and move on meanwhile. Its
  // body's share of the queued-body budget is given back when the job has answered.
  auto copy = std::make_shared<Request>(request);
  copy->set_extension(SearchTakenAt{start, first.ran_out, first});
  request.queued_body.reset();
  auto pending = std::make_shared<PendingResponse>();
  collections.run_for_request(
      [pending, copy, handler = std::move(handler)] {
        Response answer(500);
        try {
          // Its key as it is now that the search takes its thread: one deleted or expired while
          // the search waited in its key's line answers as a request sent with it now would.
          if (auto denial = check_key_again(*copy)) {
            answer = std::move(*denial);
          } else {
            answer = handler(*copy);
          }
          compress_response(*copy, answer);
        } catch (...) {
          answer = message_response(500, "Internal Server Error");
        }
        pending->complete(std::move(answer));
        copy->queued_body.reset();
      },
      request.gone, request_pool_owner(request));
  Response later(0);
  later.pending = std::move(pending);
  return later;
}

}  // namespace halvex::server
