// The analytics flush: query documents and counter updates written like client writes.
#include "services/analytics_flush.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "analytics/analytics.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/test_hold.hpp"
#include "services/auto_embedding.hpp"
#include "services/documents.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

constexpr const char* kTarget = "halvex::server::routes";
// The realtime write path's bounds: refused above this many overlay documents, compacted in
// the background above the second.

// A rule admitted to the flush and its collections as they resolved when the caller's key was
// checked: its source, then a query rule's destination. The writes use these, never a second
// resolution of the rule's names.
struct CheckedRule {
  analytics::AnalyticsRule rule;
  std::vector<std::string> names;
};
using CheckedRules = std::map<std::string, CheckedRule, std::less<>>;

using BuildDocuments = common::FunctionRef<std::vector<schema::TypedDocument>(
    const collection::Collection::Snapshot&, const schema::Schema&)>;

// The documents `build` makes from the collection's current snapshot, written as a client
// write would be, all under the collection's write lock so that no other write falls between
// the read and the write. Null collection (gone meanwhile): `missing` is called and nothing
// is written.
Status write_batch(const std::shared_ptr<CollectionsState>& state,
                   std::shared_ptr<collection::Collection> c, const llm::JobSpawner& spawn,
                   std::string_view rule, std::vector<Error>& refused, BuildDocuments build,
                   common::FunctionRef<void()> missing,
                   std::optional<std::uint64_t> life = std::nullopt) {
  const std::string cname = c->name();
  // Test seam: HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE holds each batch before its write while the
  // file exists, so that a flush takes as long as a test needs.
  persistence::hold_while_file_exists("HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE", kTarget,
                                      "Analytics flush held",
                                      {{"rule", rule}, {"collection", cname}});
  std::lock_guard write(state->write_lock(cname));
  c = current_collection(*state, std::move(c));
  if (!c || (life && c->life() != *life)) {
    missing();
    return {};
  }
  const auto snap = c->snapshot();
  std::vector<schema::TypedDocument> docs = build(snap, *c->schema());
  // A document no record can hold would refuse the whole batch: it alone is skipped.
  std::erase_if(docs, [&](const schema::TypedDocument& d) {
    if (persistence::record_fits(d)) return false;
    log::warn(kTarget, "analytics flush: document cannot be stored; skipping",
              {{"rule", rule}, {"collection", cname}});
    refused.push_back({ErrorKind::BadRequest,
                       fmt::format("Rule `{}`: a document of collection `{}` cannot be stored: its "
                                   "id or an array is too long.",
                                   rule, cname)});
    return true;
  });
  if (docs.empty()) return {};
  if (auto embedded = auto_embed(*c, spawn, docs, std::nullopt); !embedded) return embedded;
  if (!c->is_realtime()) return rebuild_batch_index(state, c, std::nullopt, std::move(docs));
  if (c->current_overlay()->doc_count() > kOverlayLimit) {
    if (state->metrics) state->metrics->backpressure_events_total.inc();
    return fail(ErrorKind::TooManyRequests, "Overlay full. Retry after compaction.");
  }
  if (auto st = c->check_overlay_writable(); !st) return st;
  if (auto st = c->overlay_write_batch(std::move(docs), {}); !st) return st;
  if (c->current_overlay()->doc_count() > kAutoCompactAbove) {
    spawn_import_auto_compaction(state, c);
  }
  return {};
}

// Whether the counts of a batch were made in the rule's collection as it is now: the one its
// name resolves to, in the life it had then. Counts of a collection the rule no longer names,
// or of an earlier life of the name, are not the rule's to write any more: dropped (WARN).
bool made_in_current_source(const CollectionsState& state, const CheckedRule& checked,
                            const analytics::PendingOwner& owner) {
  if (checked.names.front() == owner.collection) {
    if (auto c = state.registry->get(owner.collection); c && c->life() == owner.life) return true;
  }
  log::warn(kTarget, "analytics flush: counts of an earlier collection dropped",
            {{"rule", owner.rule}, {"collection", owner.collection}});
  return false;
}

// One query batch (the caller puts it back when its write failed).
Status flush_queries(const std::shared_ptr<CollectionsState>& state,
                     const analytics::PendingQueryBatch& batch, const CheckedRule& checked,
                     const llm::JobSpawner& spawn, std::vector<Error>& refused) {
  const auto& rule = batch.rule;
  if (!rule.params || !rule.params->destination_collection || checked.names.size() < 2) return {};
  if (!made_in_current_source(*state, checked, batch.owner())) return {};
  const std::string& destination = *rule.params->destination_collection;
  auto warn_missing = [&] {
    log::warn(kTarget, "analytics flush: destination collection missing; dropping counts",
              {{"rule", rule.name}, {"destination", destination}});
  };
  auto c = state->registry->get(checked.names[1]);
  if (!c) {
    warn_missing();
    return {};
  }
  const auto entries = analytics::select_query_entries(batch);
  return write_batch(
      state, std::move(c), spawn, rule.name, refused,
      [&](const collection::Collection::Snapshot& snap, const schema::Schema& schema) {
        return analytics::query_documents(rule.name, entries, *snap.overlay, *snap.bundle, schema,
                                          refused);
      },
      warn_missing);
}

Status flush_deltas(const std::shared_ptr<CollectionsState>& state,
                    const analytics::PendingDeltaBatch& batch, const CheckedRule& checked,
                    const llm::JobSpawner& spawn, std::vector<Error>& refused) {
  const auto& rule = batch.rule;
  if (!rule.params || !rule.params->counter_field) return {};
  if (!made_in_current_source(*state, checked, batch.owner())) return {};
  auto warn_missing = [&] {
    log::warn(kTarget, "analytics flush: counter collection missing; dropping deltas",
              {{"rule", rule.name}, {"collection", rule.collection}});
  };
  auto c = state->registry->get(checked.names.front());
  if (!c) {
    warn_missing();
    return {};
  }
  return write_batch(
      state, std::move(c), spawn, rule.name, refused,
      [&](const collection::Collection::Snapshot& snap, const schema::Schema& schema) {
        return analytics::counter_documents(batch, *snap.overlay, *snap.bundle, schema, refused);
      },
      warn_missing, batch.life);
}

// The job's input and what it reached: the batches before `next_query` / `next_delta` were
// handled (written, dropped, or put back on failure).
struct FlushJob {
  CheckedRules rules;
  analytics::PendingCounts pending;
  std::size_t next_query = 0;
  std::size_t next_delta = 0;
};

void run_analytics_flush(const std::shared_ptr<CollectionsState>& state,
                         analytics::AnalyticsState& stats, const llm::JobSpawner& spawn,
                         FlushJob& job, AnalyticsFlush& out) {
  for (; job.next_query < job.pending.queries.size(); ++job.next_query) {
    const auto& batch = job.pending.queries[job.next_query];
    // What a failed write refused is put back with its batch, not reported.
    std::vector<Error> refused;
    if (auto written = flush_queries(state, batch, job.rules.at(batch.rule.name), spawn, refused);
        !written) {
      stats.restore(batch);
      out.failed.push_back(std::move(written.error()));
    } else {
      std::move(refused.begin(), refused.end(), std::back_inserter(out.refused));
    }
  }
  for (; job.next_delta < job.pending.deltas.size(); ++job.next_delta) {
    const auto& batch = job.pending.deltas[job.next_delta];
    std::vector<Error> refused;
    if (auto written = flush_deltas(state, batch, job.rules.at(batch.rule.name), spawn, refused);
        !written) {
      stats.restore(batch);
      out.failed.push_back(std::move(written.error()));
    } else {
      stats.delta_batch_done(batch);
      std::move(refused.begin(), refused.end(), std::back_inserter(out.refused));
    }
  }
}

}  // namespace

AnalyticsFlush flush_analytics(const std::shared_ptr<CollectionsState>& state, FlushCheck may_flush,
                               const llm::JobSpawner& spawn) {
  analytics::AnalyticsState& stats = *state->analytics;
  auto one_at_a_time = stats.lock_flush();
  AnalyticsFlush out;
  // Once shutdown has begun a flush takes nothing: the stop keeps every count pending, and
  // waits only for a flush that took its turn before.
  if (state->refusing_writes()) {
    out.stopped = Error{ErrorKind::ServiceUnavailable, "Server is shutting down"};
    return out;
  }
  // Only the rules whose collections the caller may touch are flushed; the others stay
  // pending. Decided before the counts are taken, so no analytics lock is held while deciding;
  // a rule changed in between waits for the next flush.
  auto job = std::make_shared<FlushJob>();
  for (analytics::AnalyticsRule& r : stats.list_rules_sorted()) {
    std::vector<std::string> names{r.collection};
    if (r.is_query_rule() && r.params && r.params->destination_collection) {
      names.push_back(*r.params->destination_collection);
    }
    auto checked = may_flush(names);
    if (!checked || checked->size() != names.size()) continue;
    std::string name = r.name;
    job->rules.emplace(std::move(name), CheckedRule{std::move(r), std::move(*checked)});
  }
  job->pending = stats.take_pending([&](const analytics::AnalyticsRule& r) {
    auto it = job->rules.find(r.name);
    return it != job->rules.end() && it->second.rule == r;
  });
  // The counts a clean stop kept: the file keeps only what this flush leaves pending. (A write
  // that fails puts its batch back in memory; the next stop keeps it.)
  if (state->data_dir) {
    std::error_code ec;
    if (std::filesystem::exists(*state->data_dir / analytics::kAnalyticsPendingFile.file_name,
                                ec)) {
      if (auto saved = analytics::save_analytics_pending(*state->data_dir, stats); !saved) {
        // Written now, they would be written again after a restart: they wait.
        for (const auto& batch : job->pending.queries) stats.restore(batch);
        for (const auto& batch : job->pending.deltas) stats.restore(batch);
        out.stopped = Error{ErrorKind::Internal,
                            fmt::format("Analytics flush task failed: {}", saved.error().message)};
        return out;
      }
    }
  }
  // A flush that stopped early leaves what it did not reach pending.
  try {
    run_analytics_flush(state, stats, spawn, *job, out);
  } catch (const std::exception& e) {
    for (; job->next_query < job->pending.queries.size(); ++job->next_query) {
      stats.restore(job->pending.queries[job->next_query]);
    }
    for (; job->next_delta < job->pending.deltas.size(); ++job->next_delta) {
      stats.restore(job->pending.deltas[job->next_delta]);
    }
    out.stopped =
        Error{ErrorKind::Internal, fmt::format("Analytics flush task failed: {}", e.what())};
  }
  return out;
}

}  // namespace halvex::services
