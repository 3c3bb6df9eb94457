// The collection search endpoint: the cache, the language-model steps, the query's embedding,
// telemetry, and between them the search's road.
#include "server/routes/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "auth/collection_access.hpp"
#include "collection/collection.hpp"
#include "common/allocator.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "search/answer_budget.hpp"
#include "search/request_building.hpp"
#include "search/response_json.hpp"
#include "search/search_cache.hpp"
#include "search/search_params.hpp"
#include "search/segment_merge.hpp"
#include "server/answer_room.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/compression.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/llm_search.hpp"
#include "server/routes/query_embedding.hpp"
#include "server/search_run.hpp"
#include "server/service.hpp"
#include "server/service_state.hpp"
#include "server/unread_answers.hpp"
#include "services/admin_state.hpp"

namespace halvex::server {
namespace {

constexpr const char* kTarget = "halvex::server::routes";
using Clock = std::chrono::steady_clock;

std::string joined_query_by(const search::SearchRequest& r) {
  std::string out;
  for (std::size_t i = 0; i < r.query_by.size(); ++i) {
    if (i) out += ',';
    out += r.query_by[i];
  }
  return out;
}

void log_search_request(std::string_view collection, const search::SearchRequest& r) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  const std::string query_by = joined_query_by(r);
  log::debug(kTarget, "search request",
             {{"collection", collection},
              {"q", r.q},
              {"query_by", query_by},
              {"filter_by", r.filter_by.value_or("")},
              {"sort_by", r.sort_by.value_or("")},
              {"facet_by", r.facet_by.value_or("")},
              {"group_by", r.group_by.value_or("")},
              {"per_page", r.per_page},
              {"page", r.page}});
}

std::string two_places(double v) { return fmt::format("{:.2f}", v); }

void log_slow_query(std::string_view collection, const search::SearchRequest& r, double elapsed_ms,
                    const search::SearchResponse& t) {
  const std::string query_by = joined_query_by(r);
  const std::string elapsed = two_places(elapsed_ms), filter = two_places(t.filter_ms),
                    text = two_places(t.text_ms), vector = two_places(t.vector_ms),
                    facet = two_places(t.facet_ms), sort = two_places(t.sort_ms),
                    deferred = two_places(t.deferred_filter_ms);
  log::warn(kTarget, "slow query",
            {{"collection", collection},
             {"q", r.q},
             {"query_by", query_by},
             {"filter_by", r.filter_by.value_or("")},
             {"sort_by", r.sort_by.value_or("")},
             {"elapsed_ms", elapsed},
             {"filter_ms", filter},
             {"text_ms", text},
             {"vector_ms", vector},
             {"facet_ms", facet},
             {"sort_ms", sort},
             {"deferred_filter_ms", deferred}});
}

std::string_view search_query_type(const search::SearchRequest& r) {
  const bool no_text = r.q.empty() || r.q == "*";
  if (r.vector_query) return no_text ? "vector" : "hybrid";
  return no_text ? "filter_only" : "text";
}

}  // namespace

namespace {

// The answer of a search done on the last free I/O worker whose writing passed the worker's
// budget: written on the request pool (and compressed there) from the hits found, under the
// search's own deadline (past it, `late`), with the search's snapshot kept until then.
Response write_answer_on_pool(CollectionsState& collections, AppState& app, Request& request,
                              services::SearchTarget target, services::SearchOutcome outcome,
                              search::QueryDeadline deadline, Error late) {
  struct Handover {
    Request request;
    services::SearchTarget target;
    services::SearchOutcome outcome;
  };
  auto handover =
      std::make_shared<Handover>(Handover{request, std::move(target), std::move(outcome)});
  request.queued_body.reset();
  auto pending = std::make_shared<PendingResponse>();
  collections.run_for_request(
      [pending, handover, &app, deadline, late = std::move(late)] {
        pending->complete_from([&]() -> Response {
          Request& copy = handover->request;
          if (auto denial = check_key_again(copy)) return std::move(*denial);
          search::AnswerBudget budget(max_answer_bytes(app), answer_room(app, copy));
          auto body = search::write_search_response(std::move(handover->outcome.response), budget,
                                                    deadline);
          release_answer_memory(budget);
          Response answer(500);
          if (body) {
            answer = Response::json(std::move(*body));
          } else if (budget.refused_room()) {
            answer = no_answer_room_response();
          } else if (body.error().kind == ErrorKind::RequestTimeout) {
            answer = ApiError::from(late).into_response();
          } else {
            answer = ApiError::from(body.error()).into_response();
          }
          compress_response(copy, answer);
          return answer;
        });
      },
      request.gone, request_pool_owner(request));
  Response later(0);
  later.pending = std::move(pending);
  return later;
}

}  // namespace

Response search_handler(CollectionsState& collections, AppState& app, Request& request) {
  // 1. Start.
  const Clock::time_point start = Clock::now();

  auto params = search::search_params_from_query(request.query);
  if (!params) return query_refusal(params.error());
  auto name = path_param(request, "name");
  if (!name) return name.error();
  const bool conversation = params->conversation.value_or(false);

  // 5. Collection, through an alias: the resolved name is the one cached, echoed and counted;
  // messages name the path's name.
  auto resolved_name = resolve_collection_name(collections, request, *name);
  if (!resolved_name) return resolved_name.error();
  const std::string& resolved = *resolved_name;
  const services::SearchServices services = search_services(collections);
  // 6. Snapshot, then the result cache.
  const auto target = services::open_search_target(services, resolved);
  if (!target) {
    return ApiError(ApiError::NotFound, fmt::format("Collection `{}` not found.", *name))
        .into_response();
  }
  const collection::Collection& collection = *target->collection;

  const auth::ResolvedKey* key = request.extension<auth::ResolvedKey>();
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  // A preset, a synonym set or a stop-word set is used only by a key that may read it, and a
  // cached answer is no way around it.
  if (params->preset) {
    if (auto denial = auth::authorize_server_read(key, "/presets/{id}")) {
      return ApiError(ApiError::Forbidden, std::move(denial->message)).into_response();
    }
  }
  if (auto refused = refuse_unreadable_sets(
          request, sets_named_by_search(params->synonym_sets, params->stopwords))) {
    return std::move(*refused);
  }

  // An answer that reads other collections is never cached: its key names neither their state
  // nor the request's right to read them.
  const bool use_cache =
      !conversation && params->use_cache.value_or(false) && scoped == nullptr &&
      !services::holds_dollar(params->filter_by) && !services::holds_dollar(params->sort_by) &&
      !services::holds_dollar(params->facet_by) &&
      !services::holds_dollar(params->include_fields) && collections.search_cache != nullptr;
  std::string cache_key;
  const AdminState* admin = collections.admin.get();
  const std::uint64_t settings_generation = admin != nullptr ? admin->generation() : 0;
  if (use_cache) {
    const auto& snapshot = target->snapshot;
    cache_key = search::search_cache_key(
        {.collection = resolved,
         .query_string = request.query,
         .bundle_stamp = snapshot.bundle ? snapshot.bundle->stamp.value() : 0,
         .overlay_stamp = snapshot.overlay ? snapshot.overlay->stamp() : 0,
         .settings_generation = settings_generation});
    if (auto hit = collections.search_cache->lookup(cache_key)) {
      if (collections.metrics) collections.metrics->queries.inc();
      return Response::json(std::string(*hit));
    }
  }

  // 7-27. The search's road. This search adds the language-model steps (the conversation's
  // first half and the natural-language query after the length check, the answer at the end),
  // the "search request" event, the query's embedding, the deadline, analytics, metrics and
  // the cache.
  services::SearchInput input{.request = search::build_search_request(*params),
                              .preset = params->preset,
                              .enable_curations = params->enable_curations,
                              .enable_overrides = params->enable_overrides,
                              .curation_tags = params->curation_tags,
                              .include_fields = params->include_fields,
                              .exclude_fields = params->exclude_fields,
                              .key = key,
                              .restrictions = std::nullopt};
  if (scoped != nullptr) input.restrictions = services::key_restrictions(*scoped);
  LlmSearch llm;
  std::optional<Response> refused;
  const schema::Schema& schema = *collection.schema();
  services::SearchRoadOptions road;
  road.timeout_ms = app.config ? app.config->query_timeout_ms : 10000;
  const auto* taken = request.extension<SearchTakenAt>();
  if (taken != nullptr) road.taken_at = taken->at;
  // On the last free worker every step stops at the budget, the answer's building too.
  const auto* budget = request.extension<SearchBudget>();
  FirstRun* first_run = budget != nullptr ? budget->run.get() : nullptr;
  if (first_run != nullptr) road.deadline = budget->until;
  // A search run again after its budget counts what its first run did not.
  const FirstRun done = taken != nullptr ? taken->first : FirstRun{};
  road.count_in_analytics = !request.remade && !done.counted;
  if (first_run != nullptr) road.counted = &first_run->counted;
  search::AnswerBudget answer_budget(max_answer_bytes(app), answer_room(app, request));
  road.answer_budget = &answer_budget;
  road.before_settings = [&](search::SearchRequest& req) {
    refused = run_llm_request_steps(collections, key, *params, *target, req, llm);
    if (refused) return false;
    // A search run again after its budget was logged by its first run.
    if (taken == nullptr || !taken->again) log_search_request(resolved, req);
    return true;
  };
  road.before_search = [&](search::SearchRequest& req) {
    refused = embed_query_vector(collections, schema, req, params->remote_embedding_timeout_ms,
                                 params->remote_embedding_num_tries);
    return !refused;
  };
  road.before_echo = [&](search::SearchRequest& req) {
    if (!llm.echoed_filter) return;
    // The model's filter is echoed once, joined to the request's own.
    req.filter_by = llm.echoed_filter;
    // The last added filter of that text: the key's filters are added before it.
    const auto added =
        std::find(req.added_filters.rbegin(), req.added_filters.rend(), *llm.model_filter);
    if (added != req.added_filters.rend()) req.added_filters.erase(std::next(added).base());
  };
  auto outcome = services::run_search(services, *target, std::move(input), road);
  release_answer_memory(answer_budget);
  if (refused) return std::move(*refused);
  if (answer_budget.refused_room()) return no_answer_room_response();
  // Stopped by its budget on the last free worker: the caller runs it again on the pool.
  const auto ran_out = [&] {
    first_run->ran_out = true;
    return Response(503);
  };
  if (!outcome && outcome.error().kind == ErrorKind::RequestTimeout && first_run != nullptr) {
    return ran_out();
  }
  if (!outcome) return ApiError::from(outcome.error()).into_response();
  search::SearchResponse& response = outcome->response;
  const search::SearchRequest& req = outcome->request;

  // 24. Metrics and the slow-query event.
  const auto elapsed = std::max(Clock::now() - start, Clock::duration::zero());
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  if (first_run != nullptr) first_run->measured = true;
  // A search made again once its dropped answer found room was measured by its first run.
  const bool measured = done.measured || request.remade;
  if (collections.metrics && !measured) {
    auto& m = *collections.metrics;
    m.record_query(elapsed_ns);
    const observability::QueryLabels labels{.collection = resolved,
                                            .query_type = std::string(search_query_type(req))};
    const double seconds = observability::duration_seconds(elapsed_ns);
    m.query_collection->get_or_create(labels).inc();
    m.query_collection_duration_seconds->get_or_create(labels).observe(seconds);
  }
  const std::uint64_t slow_ms = app.slow_query_threshold_ms.load(std::memory_order_relaxed);
  const double elapsed_ms = observability::duration_seconds(elapsed_ns) * 1000.0;
  if (slow_ms != 0 && elapsed_ms > static_cast<double>(slow_ms) && !measured) {
    log_slow_query(resolved, req, elapsed_ms, response);
  }

  // 22 and 27. The conversational answer, built from the projected hits (llm_search.*).
  if (llm.stream) {
    llm.stream_hold = open_answer_hold(request, "/collections/{name}/documents/search");
  }
  if (auto answered = answer_conversation(collections, schema, response, req, llm, answer_budget)) {
    if (answer_budget.refused_room()) return no_answer_room_response();
    return std::move(*answered);
  }

  // 27. Answer, built under the search's time-out (and the last free worker's budget): past
  // it the search answers its 408.
  const auto answer_timed_out = [&] {
    if (first_run != nullptr) return ran_out();
    return ApiError::from(services::search_timed_out(road)).into_response();
  };
  if (use_cache && !outcome->joins) {
    auto value = search::search_response_to_json(response, &answer_budget, outcome->deadline);
    release_answer_memory(answer_budget);
    if (!value && answer_budget.refused_room()) return no_answer_room_response();
    if (!value && value.error().kind == ErrorKind::RequestTimeout) return answer_timed_out();
    if (!value && value.error().kind == ErrorKind::BadRequest) {
      return ApiError::from(value.error()).into_response();
    }
    if (!value) return ApiError(ApiError::Internal, value.error().message).into_response();
    std::string written = common::write_json(*value);
    value->emplace_null();  // the text is what is kept
    written.shrink_to_fit();
    auto text = std::make_shared<const std::string>(std::move(written));
    collections.search_cache->insert(std::move(cache_key),
                                     search::effective_cache_ttl(params->cache_ttl), text);
    return Response::json(std::string(*text));
  }
  if (first_run != nullptr) {
    // On the last free I/O worker: an answer whose writing passes the worker's budget is
    // written on the request pool from the hits found here; the search is not run again.
    auto kept = search::write_search_response_keeping(response, answer_budget, outcome->deadline);
    release_answer_memory(answer_budget);
    if (kept) return Response::json(std::move(*kept));
    if (answer_budget.refused_room()) return no_answer_room_response();
    if (kept.error().kind != ErrorKind::RequestTimeout) {
      return ApiError::from(kept.error()).into_response();
    }
    const Clock::time_point own_deadline =
        start + std::chrono::milliseconds(road.timeout_ms.value_or(0));
    if (!road.timeout_ms || Clock::now() < own_deadline) {
      return write_answer_on_pool(
          collections, app, request, *target, std::move(*outcome),
          road.timeout_ms ? search::QueryDeadline(own_deadline) : search::QueryDeadline(),
          services::search_timed_out(road));
    }
    return answer_timed_out();
  }
  auto body = search::write_search_response(std::move(response), answer_budget, outcome->deadline);
  release_answer_memory(answer_budget);
  if (!body && answer_budget.refused_room()) return no_answer_room_response();
  if (!body && body.error().kind == ErrorKind::RequestTimeout) return answer_timed_out();
  if (!body) return ApiError::from(body.error()).into_response();
  return Response::json(std::move(*body));
}

}  // namespace halvex::server
