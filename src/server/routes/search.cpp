// The collection search endpoint: snapshot, cache, request building, the search over every
// segment, the overlay merge, telemetry, scoped-key limits and the projection.
#include "server/routes/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics_state.hpp"
#include "auth/auth_middleware.hpp"
#include "auth/collection_access.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "collection/overlay_merge.hpp"
#include "collection/overlay_vector.hpp"
#include "collection/request_joins.hpp"
#include "collection/snapshot_search.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "filter/filter_node.hpp"
#include "observability/metrics.hpp"
#include "search/curation_registry.hpp"
#include "search/curation_rules.hpp"
#include "search/hit_projection.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/preset_registry.hpp"
#include "search/request_building.hpp"
#include "search/request_filter.hpp"
#include "search/response_json.hpp"
#include "search/search_cache.hpp"
#include "search/search_params.hpp"
#include "search/segment_merge.hpp"
#include "search/stopword_lookup.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/extract.hpp"
#include "server/routes/admin_state.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/llm_search.hpp"
#include "server/routes/query_embedding.hpp"
#include "server/server_options.hpp"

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

// now + ms, saturating at the clock's end.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

// Test seam: HALVEX_TEST_QUERY_DEADLINE_PASSED=1 starts every search past its deadline, so
// that the time-out answer is certain without a slow query.
bool deadline_passed_for_tests() {
  static const bool passed = [] {
    const char* v = std::getenv("HALVEX_TEST_QUERY_DEADLINE_PASSED");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return passed;
}

bool holds_dollar(const std::optional<std::string>& text) {
  return text && text->find('$') != std::string::npos;
}

// The joins of a request whose filter, sort, facet or include texts name another collection;
// each such collection is searched as the request's key may search it.

}  // namespace

std::unique_ptr<collection::RequestJoins> make_request_joins(
    const CollectionsState& collections, const auth::ResolvedKey* key, const std::string& resolved,
    std::shared_ptr<const schema::Schema> schema, const search::SearchRequest& req,
    const std::optional<std::string>& include_fields) {
  const bool wanted = holds_dollar(req.filter_by) || holds_dollar(req.sort_by) ||
                      holds_dollar(req.facet_by) || holds_dollar(include_fields) ||
                      std::ranges::any_of(req.added_filters, [](const std::string& f) {
                        return f.find('$') != std::string::npos;
                      });
  if (!wanted) return nullptr;
  auto access = [key](std::string_view written, std::string_view name) {
    return written == name ? !auth::authorize_collections(key, "documents:search", {written})
                           : !auth::authorize_collections(key, "documents:search", {written, name});
  };
  return std::make_unique<collection::RequestJoins>(collections.registry, collections.aliases,
                                                    resolved, std::move(schema), access);
}

search::ScopedRestrictions key_restrictions(const auth::ScopedKeyParams& p) {
  search::ScopedRestrictions out;
  out.filter_by = p.filter_by;
  if (p.limit_hits) out.limit_hits = *p.limit_hits;
  out.exclude_fields = p.exclude_fields;
  out.include_fields = p.include_fields;
  return out;
}

void project_for_key(search::SearchResponse& response, const search::ScopedRestrictions& key) {
  const search::ProjectionLists lists = search::projection_lists(key.include_fields, key.exclude_fields);
  search::project_hit_documents(response, lists);
  search::project_hit_highlights(response, lists);
}

Result<search::SearchResponse> search_collection_snapshot(
    const collection::Collection& collection, const collection::Collection::Snapshot& snap,
    const schema::Schema& schema, const search::SearchRequest& request,
    const synonyms::SynonymRegistry* synonym_registry, const search::StopwordLookup* stopwords,
    const collection::RequestJoins* joins) {
  if (!request.vector_query) {
    return collection::search_snapshot(snap, schema, request, collection.is_realtime(),
                                       synonym_registry, stopwords, joins);
  }
  // A vector query: checked once, the document form resolved from the live copy, and a
  // realtime overlay's documents kept out of the segments and scanned flat afterwards.
  search::SearchRequest req = request;
  const collection::BundlePtr& bundle = snap.bundle;
  collection::OverlayPtr vector_overlay;
  if (collection.is_realtime() && !snap.overlay->empty()) vector_overlay = snap.overlay;
  auto rewritten = collection::resolve_vector_query(req, schema, *bundle, vector_overlay.get());
  if (!rewritten) return fail(ErrorKind::BadRequest, rewritten.error().message);
  if (*rewritten) req.vector_query = std::move(**rewritten);
  std::vector<Roaring> vector_deleted;
  search::SearchRequest segment_req;
  if (vector_overlay) {
    vector_deleted = collection::deletions_with_overlay(*bundle, *vector_overlay);
    segment_req = req;
    // Groups take the overlay's in the merge of segments, which pages them; hits are merged
    // afterwards, and pins are positions on that final page.
    if (!req.group_by) {
      segment_req.page = 1;
      if (__builtin_mul_overflow(std::max<std::uint64_t>(req.page, 1), req.per_page,
                                 &segment_req.per_page)) {
        segment_req.per_page = UINT64_MAX;
      }
      segment_req.pinned_hits.reset();
      segment_req.pinned_list.reset();
    }
  }
  std::vector<search::SegmentRef> segments;
  segments.reserve(bundle->segments.size());
  for (std::size_t i = 0; i < bundle->segments.size(); ++i) {
    const Roaring* deleted = i < bundle->deleted.size() ? &bundle->deleted[i] : nullptr;
    if (i < vector_deleted.size()) deleted = &vector_deleted[i];
    segments.push_back({.segment = bundle->segments[i].get(), .deleted = deleted});
  }
  // The overlay's vector results take part in the bundle's k nearest, and a hybrid query fuses
  // them with the segments' lists.
  std::optional<search::HybridExtra> extra;
  std::optional<filter::FilterNode> filter;
  std::optional<search::OverlayGroups> groups;
  if (vector_overlay) {
    extra.emplace();
    extra->hits = collection::overlay_vector_hits(*vector_overlay, schema, req);
    // A filter that does not parse is refused by the segments' searches.
    if (auto parsed = search::parse_request_filter(req, schema); parsed)
      filter = std::move(*parsed);
    groups = collection::overlay_vector_groups(*vector_overlay, schema, req,
                                               filter ? &*filter : nullptr);
  }
  auto merged = search::merge_segment_responses(
      segments, schema, vector_overlay ? segment_req : req, synonym_registry, stopwords,
      joins != nullptr ? &joins->context() : nullptr, extra ? &*extra : nullptr,
      groups ? &*groups : nullptr);
  if (merged && vector_overlay) {
    merged = collection::merge_overlay_vector_hits(std::move(*merged), *vector_overlay, schema,
                                                   req, extra ? &*extra : nullptr);
    const std::vector<search::PinnedHit> pins = search::request_pins(req);
    if (!req.group_by && !pins.empty()) {
      const search::JoinContext* join = joins != nullptr ? &joins->context() : nullptr;
      auto contexts = search::BundlePinContexts::make(segments, schema, req, join);
      if (!contexts) return std::unexpected(contexts.error());
      collection::place_pins_over_overlay(*merged, *vector_overlay, schema, req,
                                          filter ? &*filter : nullptr, nullptr,
                                          contexts->resolve(pins));
    }
  }
  return merged;
}

Response search_handler(CollectionsState& collections, AppState& app, Request& request) {
  // 1. Start.
  const Clock::time_point start = Clock::now();

  auto params = search::search_params_from_query(request.query);
  if (!params) return query_refusal(params.error());
  auto name = path_param(request, "name");
  if (!name) return name.error();

  // 2-4. Kept apart for the projection; the language-model paths come with their own modules.
  const std::optional<std::string> include_fields = params->include_fields;
  const std::optional<std::string> exclude_fields = params->exclude_fields;
  const bool conversation = params->conversation.value_or(false);

  // 5. Collection, through an alias: the resolved name is the one cached, echoed and counted;
  // messages name the path's name.
  auto resolved_name = resolve_collection_name(collections, request, *name);
  if (!resolved_name) return resolved_name.error();
  const std::string& resolved = *resolved_name;
  auto collection = collections.registry->get(resolved);
  if (!collection) {
    return ApiError(ApiError::NotFound, fmt::format("Collection `{}` not found.", *name))
        .into_response();
  }

  const auth::ResolvedKey* key = request.extension<auth::ResolvedKey>();
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;

  // 6. Snapshot, then the result cache. Overlay and bundle come as one snapshot, the overlay
  // taken first: a compaction running now cannot move a document out of both.
  const collection::Collection::Snapshot snap = collection->snapshot();
  const collection::BundlePtr& bundle = snap.bundle;
  // An answer that reads other collections is never cached: its key names neither their state
  // nor the request's right to read them.
  const bool use_cache = !conversation && params->use_cache.value_or(false) && scoped == nullptr &&
                         !holds_dollar(params->filter_by) && !holds_dollar(params->sort_by) &&
                         !holds_dollar(params->facet_by) && !holds_dollar(include_fields) &&
                         collections.search_cache != nullptr;
  std::uint64_t cache_key = 0;
  collection::OverlayPtr cache_overlay;
  const AdminState* admin = collections.admin.get();
  const std::uint64_t settings_generation = admin != nullptr ? admin->generation() : 0;
  if (use_cache) {
    cache_overlay = snap.overlay;
    cache_key = search::search_cache_key({.collection = resolved,
                                          .query_string = request.query,
                                          .bundle_identity = search::snapshot_identity(bundle.get()),
                                          .overlay_identity =
                                              search::snapshot_identity(cache_overlay.get()),
                                          .settings_generation = settings_generation});
    if (auto hit = collections.search_cache->lookup(cache_key)) {
      if (collections.metrics) collections.metrics->queries.inc();
      return Response::json(common::write_json(*hit));
    }
  }

  // 7-8. The request, paging and length limits.
  search::SearchRequest req = search::build_search_request(*params);
  if (auto st = search::check_param_lengths(req); !st) {
    return ApiError::from(st.error()).into_response();
  }

  // 9. The language-model paths: the conversation's first half, then the natural-language
  // query (llm_search.*).
  LlmSearch llm;
  if (auto refused =
          run_llm_request_steps(collections, key, *params, resolved, *collection, req, llm)) {
    return std::move(*refused);
  }

  // 11. The "search request" event.
  log_search_request(resolved, req);

  // 12. Preset: fills what the request leaves at its defaults; an unknown id changes nothing.
  if (params->preset && admin != nullptr && admin->presets) {
    if (auto preset = admin->presets->get(*params->preset)) {
      search::apply_preset(req, preset->value);
    }
  }

  // 13. Curation: the collection's rules rewrite the request; their metadata joins the answer.
  std::optional<boost::json::value> curation_metadata;
  if (admin != nullptr && admin->curation_sets) {
    const std::vector<std::string> tags =
        search::split_nonempty_comma_list(params->curation_tags.value_or(""));
    curation_metadata = search::apply_curation_rules(
        *admin->curation_sets, *collection->schema(), req,
        search::curation_enabled(params->enable_curations, params->enable_overrides), tags);
  }

  // 14. Scoped key.
  std::optional<search::ScopedRestrictions> restrictions;
  if (scoped != nullptr) {
    restrictions = key_restrictions(*scoped);
    search::apply_scoped_key_params(req, *restrictions);
  }

  // 15-17 and 20. The search over every segment of the snapshot, on this thread, with the
  // overlay of a realtime collection merged. The request's and the key's filters are parsed
  // once, as trees joined with AND, before any segment is searched: one that does not parse is
  // refused however many segments the collection has. JOIN leaves, sorts and facets go through
  // the request's joins.
  const schema::Schema& schema = *collection->schema();
  const auto joins =
      make_request_joins(collections, request.extension<auth::ResolvedKey>(), resolved,
                         collection->schema(), req, include_fields);
  const std::uint64_t timeout_ms = app.config ? app.config->query_timeout_ms : 10000;
  const Clock::time_point deadline = deadline_passed_for_tests()
                                         ? Clock::time_point::min()
                                         : deadline_after(Clock::now(), timeout_ms);
  const synonyms::SynonymRegistry* synonym_registry =
      admin != nullptr ? admin->synonyms.get() : nullptr;
  const search::StopwordLookup stopwords =
      admin != nullptr && admin->stopwords ? search::make_stopword_lookup(*admin->stopwords, req)
                                           : search::StopwordLookup{};
  // A vector query: checked once, the document form resolved from the live copy, and a
  // realtime overlay's documents kept out of the segments and scanned flat afterwards.
  const std::optional<std::string> vector_query_text = req.vector_query;
  if (auto refused = embed_query_vector(collections, schema, req,
                                        params->remote_embedding_timeout_ms,
                                        params->remote_embedding_num_tries)) {
    return std::move(*refused);
  }
  Result<search::SearchResponse> merged = search_collection_snapshot(
      *collection, snap, schema, req, synonym_registry, &stopwords, joins.get());

  // 18-19. Time-out, then the search's own failure.
  if (Clock::now() > deadline) {
    return ApiError(ApiError::RequestTimeout, fmt::format("Query timed out after {}ms.", timeout_ms))
        .into_response();
  }
  if (!merged) return ApiError(ApiError::BadRequest, merged.error().message).into_response();
  search::SearchResponse response = std::move(*merged);

  // 21. Analytics: the query counted by the rules on this collection.
  if (collections.analytics) {
    const bool grouped = response.kind == search::SearchResponse::Kind::Grouped;
    analytics::capture_search_query(*collections.analytics, resolved, req.q,
                                    grouped ? response.found_docs : response.found);
  }

  // 23. Echo.
  req.vector_query = vector_query_text;
  if (llm.echoed_filter) {
    // The model's filter is echoed once, joined to the request's own.
    req.filter_by = llm.echoed_filter;
    // The last added filter of that text: the key's filters are added before it.
    const auto added = std::find(req.added_filters.rbegin(), req.added_filters.rend(),
                                 *llm.model_filter);
    if (added != req.added_filters.rend()) req.added_filters.erase(std::next(added).base());
  }
  response.request_params = search::request_params_json(resolved, req);
  response.metadata = std::move(curation_metadata);

  // 24. Metrics and the slow-query event.
  const auto elapsed = std::max(Clock::now() - start, Clock::duration::zero());
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  if (collections.metrics) {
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
  if (slow_ms != 0 && elapsed_ms > static_cast<double>(slow_ms)) {
    log_slow_query(resolved, req, elapsed_ms, response);
  }

  // 25. Scoped key, second half.
  if (restrictions) search::apply_scoped_key_answer(response, req, *restrictions);

  // 26. Reference includes, then the projection: the request's lists, then the key's, which
  // also reach the highlights.
  if (joins && holds_dollar(include_fields)) {
    joins->expand_reference_includes(response, *include_fields);
  }
  if (include_fields || exclude_fields) {
    search::project_hit_documents(response,
                                  search::projection_lists(include_fields, exclude_fields));
  }
  if (restrictions) {
    project_for_key(response, *restrictions);
  }

  // 22 and 27. The conversational answer, built from the projected hits (llm_search.*).
  if (auto answered = answer_conversation(collections, schema, response, req, llm)) {
    return std::move(*answered);
  }

  // 27. Answer.
  if (use_cache && !joins) {
    auto value = search::search_response_to_json(response);
    if (!value) return ApiError(ApiError::Internal, value.error().message).into_response();
    auto shared = std::make_shared<const boost::json::value>(std::move(*value));
    std::string body = common::write_json(*shared);
    collections.search_cache->insert(cache_key, search::effective_cache_ttl(params->cache_ttl),
                                     std::move(shared), bundle, std::move(cache_overlay));
    return Response::json(std::move(body));
  }
  return Response::json(search::write_search_response(std::move(response)));
}

}  // namespace halvex::server
