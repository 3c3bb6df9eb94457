// The analytics flush: query documents and counter updates written like client writes.
#include "server/routes/analytics_flush.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/answer_later.hpp"
#include "services/auto_embedding.hpp"
#include "services/documents.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::server {
namespace {

constexpr const char* kTarget = "halvex::server::routes";
// The realtime write path's bounds: refused above this many overlay documents, compacted in
// the background above the second.
constexpr std::size_t kOverlayLimit = 9999;
constexpr std::size_t kAutoCompactAbove = 1000;

using BuildDocuments = common::FunctionRef<std::vector<schema::TypedDocument>(
    const collection::Collection::Snapshot&, const schema::Schema&)>;

std::string resolved(const CollectionsState& state, const std::string& name) {
  return state.aliases ? collection::resolve_alias(*state.aliases, name) : name;
}

// The documents `build` makes from the collection's current snapshot, written as a client
// write would be, all under the collection's write lock so that no other write falls between
// the read and the write. Null collection (gone meanwhile): `missing` is called and nothing
// is written. The error answer when the write failed.
std::optional<Response> write_batch(const std::shared_ptr<CollectionsState>& state,
                                    std::shared_ptr<collection::Collection> c, BuildDocuments build,
                                    common::FunctionRef<void()> missing) {
  const std::string cname = c->name();
  std::lock_guard write(state->write_lock(cname));
  c = services::current_collection(*state, std::move(c));
  if (!c) {
    missing();
    return std::nullopt;
  }
  const auto snap = c->snapshot();
  std::vector<schema::TypedDocument> docs = build(snap, *c->schema());
  if (docs.empty()) return std::nullopt;
  if (auto embedded = services::auto_embed(*c, spawn_provider_job, docs, std::nullopt); !embedded) {
    return ApiError::from(embedded.error()).into_response();
  }
  if (!c->is_realtime()) {
    auto saved = services::rebuild_batch_index(state, c, std::nullopt, std::move(docs));
    if (!saved) return ApiError::from(saved.error()).into_response();
    return std::nullopt;
  }
  if (c->current_overlay()->doc_count() > kOverlayLimit) {
    if (state->metrics) state->metrics->backpressure_events_total.inc();
    return ApiError(ApiError::TooManyRequests, "Overlay full. Retry after compaction.")
        .into_response();
  }
  if (auto st = c->check_overlay_writable(); !st) return ApiError::from(st.error()).into_response();
  if (auto st = c->overlay_write_batch(std::move(docs), {}); !st) {
    return ApiError::from(st.error()).into_response();
  }
  if (c->current_overlay()->doc_count() > kAutoCompactAbove) {
    services::spawn_import_auto_compaction(state, c);
  }
  return std::nullopt;
}

// One query batch; the error answer when its write failed (the caller puts it back).
std::optional<Response> flush_queries(const std::shared_ptr<CollectionsState>& state,
                                      const analytics::PendingQueryBatch& batch) {
  const auto& rule = batch.rule;
  if (!rule.params || !rule.params->destination_collection) return std::nullopt;
  const std::string& destination = *rule.params->destination_collection;
  auto warn_missing = [&] {
    log::warn(kTarget, "analytics flush: destination collection missing; dropping counts",
              {{"rule", rule.name}, {"destination", destination}});
  };
  auto c = state->registry->get(resolved(*state, destination));
  if (!c) {
    warn_missing();
    return std::nullopt;
  }
  const auto entries = analytics::select_query_entries(batch);
  return write_batch(
      state, std::move(c),
      [&](const collection::Collection::Snapshot& snap, const schema::Schema& schema) {
        return analytics::query_documents(rule.name, entries, *snap.overlay, *snap.bundle, schema);
      },
      warn_missing);
}

std::optional<Response> flush_deltas(const std::shared_ptr<CollectionsState>& state,
                                     const analytics::PendingDeltaBatch& batch) {
  const auto& rule = batch.rule;
  if (!rule.params || !rule.params->counter_field) return std::nullopt;
  auto warn_missing = [&] {
    log::warn(kTarget, "analytics flush: counter collection missing; dropping deltas",
              {{"rule", rule.name}, {"collection", rule.collection}});
  };
  auto c = state->registry->get(resolved(*state, rule.collection));
  if (!c) {
    warn_missing();
    return std::nullopt;
  }
  return write_batch(
      state, std::move(c),
      [&](const collection::Collection::Snapshot& snap, const schema::Schema& schema) {
        return analytics::counter_documents(batch, *snap.overlay, *snap.bundle, schema);
      },
      warn_missing);
}

// The job's input and what it reached: the batches before `next_query` / `next_delta` were
// handled (written, dropped, or put back on failure).
struct FlushJob {
  analytics::PendingCounts pending;
  std::size_t next_query = 0;
  std::size_t next_delta = 0;
  std::optional<Response> first_failure;
};

void run_analytics_flush(const std::shared_ptr<CollectionsState>& state,
                         analytics::AnalyticsState& stats, FlushJob& job) {
  for (; job.next_query < job.pending.queries.size(); ++job.next_query) {
    const auto& batch = job.pending.queries[job.next_query];
    if (auto failed = flush_queries(state, batch)) {
      stats.restore(batch);
      if (!job.first_failure) job.first_failure = std::move(failed);
    }
  }
  for (; job.next_delta < job.pending.deltas.size(); ++job.next_delta) {
    const auto& batch = job.pending.deltas[job.next_delta];
    if (auto failed = flush_deltas(state, batch)) {
      stats.restore(batch);
      if (!job.first_failure) job.first_failure = std::move(failed);
    }
  }
}

// The flush, its turn among flushes included: on a blocking-pool thread.
Response flush_now(const std::shared_ptr<CollectionsState>& state, const Request& request) {
  hold_job_for_tests("analytics flush");
  analytics::AnalyticsState& stats = *state->analytics;
  auto one_at_a_time = stats.lock_flush();
  // A key flushes only the rules whose collections it may touch; the others stay pending.
  // Decided before the counts are taken, so no analytics lock is held while deciding; a rule
  // changed in between waits for the next flush.
  std::map<std::string, analytics::AnalyticsRule, std::less<>> allowed;
  for (analytics::AnalyticsRule& r : stats.list_rules_sorted()) {
    std::vector<std::string> names{r.collection};
    if (r.is_query_rule() && r.params && r.params->destination_collection) {
      names.push_back(*r.params->destination_collection);
    }
    if (!authorize_request_collections(*state, request, names)) continue;
    std::string name = r.name;
    allowed.emplace(std::move(name), std::move(r));
  }
  auto job = std::make_shared<FlushJob>();
  job->pending = stats.take_pending([&](const analytics::AnalyticsRule& r) {
    auto it = allowed.find(r.name);
    return it != allowed.end() && it->second == r;
  });
  // A flush that stopped early leaves what it did not reach pending.
  try {
    run_analytics_flush(state, stats, *job);
  } catch (const std::exception& e) {
    for (; job->next_query < job->pending.queries.size(); ++job->next_query) {
      stats.restore(job->pending.queries[job->next_query]);
    }
    for (; job->next_delta < job->pending.deltas.size(); ++job->next_delta) {
      stats.restore(job->pending.deltas[job->next_delta]);
    }
    return ApiError(ApiError::Internal, fmt::format("Analytics flush task failed: {}", e.what()))
        .into_response();
  }
  if (job->first_failure) return std::move(*job->first_failure);
  return Response::json("{\"ok\":true}");
}

}  // namespace

Response analytics_flush_handler(const std::shared_ptr<CollectionsState>& state, Request& request) {
  // No I/O worker waits for another flush's turn or for the writes (which may embed). On the
  // request pool: the writes of batch collections wait on blocking-pool jobs of their own.
  // A flush whose client has gone before its turn takes nothing.
  return answer_from_request_pool(
      *state, [state, request] { return flush_now(state, request); },
      [](std::string_view what) {
        return ApiError(ApiError::Internal, fmt::format("Analytics flush task failed: {}", what))
            .into_response();
      },
      request.gone);
}

}  // namespace halvex::server
