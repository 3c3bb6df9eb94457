// The multi-search endpoint: request intake, default merges, the key check, the parallel run
// under one deadline, and the plain or union answer.
#include "server/routes/multi_search.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "auth/collection_access.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "search/multi_search_item.hpp"
#include "search/multi_search_union.hpp"
#include "search/preset_registry.hpp"
#include "server/answer_room.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/compression.hpp"
#include "server/extract.hpp"
#include "server/routes/answer_later.hpp"
#include "server/routes/multi_search_run.hpp"
#include "server/routes/search.hpp"
#include "server/service.hpp"
#include "server/service_state.hpp"
#include "services/admin_state.hpp"

namespace halvex::server {
namespace {

constexpr std::string_view kTarget = "halvex::server::routes";
constexpr std::size_t kMaxSearches = 50;
using Clock = std::chrono::steady_clock;

// Test seam: HALVEX_TEST_MULTI_SEARCH_STALL=1 holds every search of a multi-search until its
// request has timed out (at most 30 s), so that the time-out answer is certain.
bool stall_for_tests() {
  static const bool stall = [] {
    const char* v = std::getenv("HALVEX_TEST_MULTI_SEARCH_STALL");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return stall;
}

// The shared data-parallel pool's workers take the searches. The arena reserves no slot for
// the thread that enqueues and asks for as many workers as the pool has (one per core less
// one): asking for more only makes oneTBB warn.
tbb::task_arena& search_arena() {
  static tbb::task_arena arena(std::max(1, tbb::info::default_concurrency() - 1), 0);
  return arena;
}

// JSON bodies, and text/plain with any parameters: browser clients send the latter to avoid a
// CORS preflight.
std::optional<Response> check_body_type(const Request& request) {
  if (const std::string* ct = request.headers.find("content-type")) {
    std::string_view type = std::string_view(*ct).substr(0, ct->find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    if (iequals(type, "text/plain")) return std::nullopt;
  }
  return check_json_content_type(request);
}

std::uint64_t saturating_double(std::uint64_t ms) {
  return ms > UINT64_MAX / 2 ? UINT64_MAX : ms * 2;
}

// now + ms, saturating at the clock's end.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

// One run of the searches of a request. The searches run on the pool's threads; the thread
// that waits for them reads the results once `finished` is set (under `mutex`).
struct MultiSearchRun {
  MultiSearchShared shared;
  std::vector<search::MultiSearchItem> items;
  // Per item: the collection its name resolved to when the key was checked ("" without one).
  std::vector<std::string> checked;
  // Per search: its answer as a JSON value for a union, which pools their hits; otherwise its
  // compact text (as a JSON string), which holds a fraction of the value's memory.
  std::vector<boost::json::value> answers;
  bool union_mode = false;
  std::atomic<bool> stop{false};
  common::CancelFlag gone;  // the client has gone: no search starts after it is set
  std::mutex error_mutex;   // only tried: a failure that finds it taken is dropped
  std::optional<ApiError> error;

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;   // under mutex
  bool abandoned = false;  // under mutex: the request answered without these results

  bool client_gone() const { return gone && gone->load(std::memory_order_acquire); }

  // Whether a search failed by reaching the run's deadline (read once the run has finished).
  bool stopped_by_deadline() {
    std::lock_guard lock(error_mutex);
    return error && error->kind() == ApiError::RequestTimeout;
  }

  void record(ApiError failure) {
    if (error_mutex.try_lock()) {
      if (!error) error = std::move(failure);
      error_mutex.unlock();
    }
    stop.store(true, std::memory_order_release);
  }

  void run_one(std::size_t i) {
    if (stall_for_tests()) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return abandoned; });
    }
    std::expected<boost::json::value, ApiError> answer =
        std::unexpected(ApiError(ApiError::Internal, ""));
    try {
      answer = run_multi_search_item(shared, std::move(items[i]), checked[i]);
    } catch (const std::exception& e) {
      answer = std::unexpected(
          ApiError(ApiError::Internal, fmt::format("Multi-search task panicked: {}", e.what())));
    }
    if (!answer) return record(std::move(answer.error()));
    if (stop.load(std::memory_order_acquire)) return;
    if (union_mode) {
      answers[i] = std::move(*answer);
    } else {
      answers[i] = boost::json::string(common::write_json(*answer));
    }
  }

  // The parallel map: halves split recursively, each part in request order, every part
  // checking the stop flag before each search.
  void execute() {
    answers.resize(items.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 1),
                      [this](const tbb::blocked_range<std::size_t>& part) {
                        for (std::size_t i = part.begin(); i != part.end(); ++i) {
                          if (stop.load(std::memory_order_acquire) || client_gone()) return;
                          run_one(i);
                        }
                      });
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }
};

struct UnionWindow {
  std::uint64_t page = 1;
  std::uint64_t per_page = 10;
};

// The answer of a finished run.
// `remade`: made again once its dropped answer found room, counted by its first run.
Response answer_of(MultiSearchRun& run, bool union_mode, UnionWindow window,
                   Clock::time_point start, const CollectionsState& collections, bool remade) {
  if (run.error) {
    // What the searches built is given back before the refusal is sent, and its room.
    std::vector<boost::json::value>().swap(run.answers);
    run.shared.answer_budget->give_back();
    if (run.shared.answer_budget->refused_room()) return no_answer_room_response();
    return run.error->into_response();
  }
  const auto elapsed = std::max(Clock::now() - start, Clock::duration::zero());
  const double elapsed_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::size_t searches = run.answers.size();
  if (collections.metrics && !remade) collections.metrics->queries.add(searches);
  if (elapsed_ms > 100.0 && !remade) {
    log::info(kTarget, "slow multi_search",
              {{"searches", static_cast<std::uint64_t>(searches)},
               {"elapsed_ms", fmt::format("{:.2f}", elapsed_ms)}});
  }
  if (union_mode) {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return Response::json(common::write_json(boost::json::value(search::multi_search_union_answer(
        run.answers, window.page, window.per_page, ms,
        run.shared.key ? run.shared.key->limit_hits : std::nullopt))));
  }
  // The searches' texts as they were written, each freed once copied.
  std::size_t bytes = 16;
  for (const auto& a : run.answers) bytes += a.is_string() ? a.get_string().size() + 1 : 5;
  common::JsonWriter w(common::JsonStyle::Compact, bytes);
  w.begin_object();
  w.key("results");
  w.begin_array();
  for (auto& a : run.answers) {
    if (a.is_string()) {
      w.raw_value(a.get_string());
    } else {
      w.null();
    }
    a = nullptr;
  }
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

// The common parameters as defaults: the query-string item's JSON form without nulls and
// empty texts.
boost::json::object query_defaults(const search::MultiSearchItem& query_item) {
  boost::json::object defaults = search::multi_search_item_to_json(query_item);
  for (auto it = defaults.begin(); it != defaults.end();) {
    const auto& v = it->value();
    if (v.is_null() || (v.is_string() && v.get_string().empty())) {
      it = defaults.erase(it);
    } else {
      ++it;
    }
  }
  return defaults;
}

}  // namespace

Response multi_search_handler(std::shared_ptr<CollectionsState> collections, AppState& app,
                              Request& request) {
  // Intake: the query string first, then the body.
  auto query_item = search::multi_search_item_from_query(request.query);
  if (!query_item) return query_refusal(query_item.error());
  if (auto refused = check_body_type(request)) return std::move(*refused);
  auto body = search::multi_search_request_from_json(request.body);
  if (!body) return json_body_refusal(body.error());

  // 1-2. The start instant (the body has been read), then the number of searches.
  const Clock::time_point start = Clock::now();
  const std::size_t count = body->searches.size();
  if (count > kMaxSearches) {
    return ApiError(
               ApiError::BadRequest,
               fmt::format("Too many searches: {} exceeds maximum of {}.", count, kMaxSearches))
        .into_response();
  }

  // 3. The union window follows the query string alone.
  UnionWindow window;
  window.page = std::max<std::uint64_t>(query_item->page.value_or(1), 1);
  window.per_page =
      std::clamp<std::uint64_t>(query_item->per_page.value_or(10), 1, search::max_per_page);

  // 4-5. Query-string defaults first, so they win over the preset's values.
  std::vector<search::MultiSearchItem>& items = body->searches;
  if (const boost::json::object defaults = query_defaults(*query_item); !defaults.empty()) {
    for (auto& item : items) search::merge_search_defaults(item, defaults);
  }
  // A preset is used only by a key that may read it, and so is a synonym or stop-word set that
  // a search names (a preset's own were checked when it was written).
  if (body->preset) {
    if (auto denial =
            auth::authorize_server_read(request.extension<auth::ResolvedKey>(), "/presets/{id}")) {
      return ApiError(ApiError::Forbidden, std::move(denial->message)).into_response();
    }
  }
  for (const auto& item : items) {
    if (auto refused = refuse_unreadable_sets(
            request, sets_named_by_search(item.synonym_sets, item.stopwords))) {
      return std::move(*refused);
    }
  }
  const AdminState* admin = collections->admin.get();
  if (body->preset && admin != nullptr && admin->presets) {
    if (auto preset = admin->presets->get(*body->preset)) {
      if (const auto* multi = std::get_if<search::PresetValue::Multi>(&preset->value.value)) {
        for (std::size_t i = 0; i < items.size() && i < multi->searches.size(); ++i) {
          search::merge_search_defaults(items[i], multi->searches[i]);
        }
      }
    }
  }

  // 6. A union pools plain hits: no search of it may be grouped.
  if (body->union_) {
    for (const auto& item : items) {
      if (item.group_by) {
        return ApiError(ApiError::BadRequest, "union does not support group_by searches.")
            .into_response();
      }
    }
  }

  // Every collection the searches name, as written and through an alias, against the key,
  // before any search runs; the first refused one in request order answers.
  std::vector<std::string> names;
  for (const auto& item : items) {
    if (item.collection) names.push_back(*item.collection);
  }
  auto allowed = authorize_request_collections(*collections, request, names, "documents:search");
  if (!allowed) return std::move(allowed.error());

  auto run = std::make_shared<MultiSearchRun>();
  // Each search uses the name its alias resolved to here, never a second resolution.
  run->checked.reserve(items.size());
  std::size_t next_checked = 0;
  for (const auto& item : items) {
    run->checked.push_back(item.collection ? std::move((*allowed)[next_checked++]) : std::string());
  }
  run->shared.collections = collections;
  run->shared.answer_budget =
      std::make_shared<search::AnswerBudget>(max_answer_bytes(app), answer_room(app, request));
  if (const auto* key = request.extension<auth::ResolvedKey>()) {
    run->shared.resolved_key = *key;
    if (const auth::ScopedKeyParams* scoped = key->scoped_params()) {
      run->shared.key = services::key_restrictions(*scoped);
    }
  }
  run->items = std::move(items);
  run->union_mode = body->union_;
  run->gone = request.gone;

  // 7-9. The run on the pool, watched from a blocking-pool thread; this worker is free now.
  const std::uint64_t timeout_ms =
      saturating_double(app.config ? app.config->query_timeout_ms : 10000);
  auto pending = std::make_shared<PendingResponse>();
  const bool union_mode = body->union_;
  // The deadline counts from here: time spent queued for a pool thread is part of it, so a
  // run that starts late answers its time-out instead of searching on.
  const Clock::time_point deadline = deadline_after(Clock::now(), timeout_ms);
  run->shared.deadline = deadline;
  // A request whose client has gone before its turn comes runs nothing. Its body counts as
  // queued until the job has answered (or is dropped): its items are made of it.
  collections->run_for_request(
      [run, pending, collections, timeout_ms, union_mode, window, start, count, deadline,
       remade = request.remade, key = key_check_request(request),
       queued = std::move(request.queued_body)]() mutable {
        struct GiveBack {
          std::shared_ptr<QueuedBodyHold>& hold;
          ~GiveBack() { hold.reset(); }
        } give_back{queued};
        // Its key as it is now that the run takes its thread: one deleted or expired while the
        // run waited in its key's line answers as a request sent with it now would.
        if (auto denial = check_key_again(key)) {
          pending->complete(std::move(*denial));
          return;
        }
        hold_checked_for_tests("multi_search");
        // A client gone meanwhile gets no answer: the dropped answer ends its connection.
        if (run->client_gone()) return;
        if (Clock::now() < deadline) search_arena().enqueue([run] { run->execute(); });
        std::unique_lock lock(run->mutex);
        // A result that is ready wins over a deadline that has passed too, unless a search of
        // it stopped at that deadline: then the run timed out as if the wait had.
        const bool finished =
            run->changed.wait_until(lock, deadline, [&] { return run->finished; });
        if (!finished) {
          run->abandoned = true;
          run->stop.store(true, std::memory_order_release);  // no search starts after the 408
        }
        lock.unlock();
        if (!finished || run->stopped_by_deadline()) {
          run->changed.notify_all();
          log::warn(kTarget, "Multi-search timed out",
                    {{"searches", static_cast<std::uint64_t>(count)}, {"timeout_ms", timeout_ms}});
          pending->complete(ApiError(ApiError::RequestTimeout,
                                     fmt::format("Multi-search timed out after {}ms.", timeout_ms))
                                .into_response());
          return;
        }
        if (run->client_gone()) return;
        // Compressed here, on the pool, not on the connection's worker.
        Response answer = answer_of(*run, union_mode, window, start, *collections, remade);
        compress_response(key, answer);
        pending->complete(std::move(answer));
        release_answer_memory(*run->shared.answer_budget);
      },
      request.gone, request_pool_owner(request));
  Response later;
  later.pending = std::move(pending);
  return later;
}

void install_multi_search_route(Router& router, std::shared_ptr<CollectionsState> state) {
  router.set_handler("POST", "/multi_search", [state](AppState& app, Request& request) {
    return multi_search_handler(state, app, request);
  });
}

}  // namespace halvex::server
