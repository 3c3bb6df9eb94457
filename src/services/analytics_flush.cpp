// The analytics flush: query documents and counter updates written like client writes.
#include "services/analytics_flush.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "analytics/analytics.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/test_hold.hpp"
#include "services/auto_embedding.hpp"
#include "services/build_apply.hpp"
#include "services/collection_lifecycle.hpp"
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

// How a batch's turn ended (a failed write is an error: the batch is put back).
enum class BatchEnd {
  Written,    // written, or nothing of it could be written
  Unsettled,  // written, not yet on disk: its mark stays in analytics_pending.json
  Dropped,    // not the rule's to write any more: gone for good
  Waits,      // its collection is suspended: put back pending until it is resumed
};

// A batch whose owner has counts in analytics_pending.json (a clean stop kept them): its write
// is marked in the file first and taken out of it after.
struct KeptBatch {
  analytics::AnalyticsState& stats;
  const std::filesystem::path& data_dir;
  analytics::PendingOwner owner;
  const analytics::QueryCounts* queries = nullptr;
  const analytics::DocDeltas* deltas = nullptr;
  // The integer field its documents move.
  std::string field;
};

// Test seam: HALVEX_TEST_HOLD_ANALYTICS_STEP_FILE holds a kept batch's write at the step its
// file names: "marked" (the file marks the write, which has not run) or "written" (the write
// ran, the file still marks it).
void hold_step_for_tests(std::string_view step, std::string_view rule, std::string_view cname) {
  persistence::hold_while_file_names_step("HALVEX_TEST_HOLD_ANALYTICS_STEP_FILE", step, kTarget,
                                          "Analytics flush held at a step",
                                          {{"step", step}, {"rule", rule}, {"collection", cname}});
}

// The file's records with the owner's replaced by `with` (none: removed).
analytics::KeptRecords kept_with(const analytics::KeptRecords& kept,
                                 const analytics::PendingOwner& owner,
                                 std::optional<analytics::KeptCounts> with) {
  analytics::KeptRecords next;
  next.reserve(kept.size() + 1);
  for (const analytics::KeptCounts& r : kept) {
    if (r.owner != owner) next.push_back(r);
  }
  if (with) next.push_back(std::move(*with));
  return next;
}

// Takes the owner's record out of the file, when it holds one. A failure is logged by the
// write; the record's mark, if any, is then settled by the next start from the documents.
void release_kept(const KeptBatch& kept, const std::unique_lock<std::mutex>& file) {
  const analytics::KeptRecords& now = kept.stats.kept(file);
  if (std::none_of(now.begin(), now.end(), [&](const auto& r) { return r.owner == kept.owner; })) {
    return;
  }
  (void)analytics::write_kept_counts(kept.data_dir, kept.stats, file,
                                     kept_with(now, kept.owner, std::nullopt));
}

// Whether the collection `name` is suspended in `life` (any life when none is given).
bool suspended_in(CollectionsState& state, const std::string& name,
                  std::optional<std::uint64_t> life) {
  if (!is_suspended_collection(state, name)) return false;
  const auto now = collection_life(state, name);
  return now && (!life || now->life == *life);
}

// In the collection's turn (write_batch): the documents `build` makes from the collection's
// current snapshot, written as a client write would be. Null collection (gone meanwhile):
// `missing` is called and nothing is written; suspended meanwhile: the batch waits. A `kept`
// batch's write is marked in analytics_pending.json before it runs and taken out after; for a
// realtime collection the file's lock is held from the mark until the write is on disk, so that
// a snapshot's copy holds the counts or their write, never neither nor both.
Result<BatchEnd> write_batch_in_turn(const std::shared_ptr<CollectionsState>& state,
                                     std::shared_ptr<collection::Collection> c,
                                     const llm::JobSpawner& spawn, std::string_view rule,
                                     std::vector<Error>& refused, BuildDocuments build,
                                     common::FunctionRef<void()> missing,
                                     std::optional<std::uint64_t> life, const KeptBatch* kept) {
  const std::string cname = c->name();
  c = current_collection(*state, std::move(c));
  if (!c || (life && c->life() != *life)) {
    if (!c && suspended_in(*state, cname, life)) return BatchEnd::Waits;
    missing();
    return BatchEnd::Dropped;
  }
  if (kept && c->is_realtime()) {
    // The mark records the documents' values as the start will find them on disk: a realtime
    // write the overlay store has not yet committed is waited for first (no other write falls
    // in, this is the collection's turn). Past the wait nothing is marked or written; a store
    // whose commits fail refuses at once rather than at the wait's end.
    if (auto st = c->check_overlay_writable(); !st) return fail(st.error());
    log::debug(kTarget, "analytics flush waits for the overlay store to write",
               {{"rule", rule}, {"collection", cname}});
    if (auto st = c->wait_overlay_written(std::chrono::steady_clock::now() + kOverlayWrittenWait);
        !st) {
      return fail(ErrorKind::ServiceUnavailable,
                  fmt::format("Analytics counts for collection `{}` wait: its changes are not "
                              "yet written to disk ({}).",
                              cname, st.error().message));
    }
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
  if (docs.empty()) return BatchEnd::Written;
  hold_read_write_for_tests(cname, "analytics flush");
  if (auto embedded = auto_embed(*c, spawn, docs, std::nullopt); !embedded) {
    return fail(embedded.error());
  }
  const bool realtime = c->is_realtime();
  if (realtime) {
    if (c->current_overlay()->doc_count() > kOverlayLimit) {
      if (state->metrics) state->metrics->backpressure_events_total.inc();
      return fail(ErrorKind::TooManyRequests, "Overlay full. Retry after compaction.");
    }
    if (auto st = c->check_overlay_writable(); !st) return fail(st.error());
  }
  std::unique_lock<std::mutex> file;
  // The owner's record as the file held it before the mark.
  std::optional<analytics::KeptCounts> unmarked;
  if (kept) {
    // The counts with what the write will set: a start after a kill from here on reads from
    // the documents whether it landed.
    file = kept->stats.lock_pending_file();
    for (const analytics::KeptCounts& r : kept->stats.kept(file)) {
      if (r.owner == kept->owner) unmarked = r;
    }
    analytics::KeptCounts marked{kept->owner, {}, {}, {}};
    if (kept->queries) marked.queries = *kept->queries;
    if (kept->deltas) marked.deltas = *kept->deltas;
    marked.flushing = analytics::flush_mark(cname, c->life(), kept->field, docs, *snap.overlay,
                                            *snap.bundle, *c->schema());
    if (auto st = analytics::write_kept_counts(
            kept->data_dir, kept->stats, file,
            kept_with(kept->stats.kept(file), kept->owner, std::move(marked)));
        !st) {
      return fail(ErrorKind::Internal,
                  fmt::format("Analytics flush task failed: {}", st.error().message));
    }
    hold_step_for_tests("marked", rule, cname);
    // A batch write waits on jobs of the blocking pool, where a snapshot may wait for this
    // lock; its save lock keeps the snapshot's copy on one side of the write instead.
    if (!realtime) file.unlock();
  }
  Status written = realtime ? c->overlay_write_batch(std::move(docs), {})
                            : rebuild_batch_index(state, c, std::nullopt, std::move(docs));
  if (!written) {
    // Nothing was written: the file holds the counts as it did (else its mark still tells).
    if (kept) {
      if (!file.owns_lock()) file.lock();
      (void)analytics::write_kept_counts(
          kept->data_dir, kept->stats, file,
          kept_with(kept->stats.kept(file), kept->owner, std::move(unmarked)));
    }
    return fail(written.error());
  }
  bool on_disk = true;
  if (realtime) {
    if (kept) {
      if (auto st = c->wait_overlay_written(std::chrono::steady_clock::now() + kOverlayWrittenWait);
          !st) {
        // The mark stays: a start reads from the documents whether the write reached the disk.
        log::warn(kTarget,
                  "analytics flush: kept counts written to a collection whose overlay "
                  "store has not written them to disk",
                  {{"rule", rule}, {"collection", cname}, {"error", st.error().message}});
        on_disk = false;
      }
    }
    if (c->current_overlay()->doc_count() > kAutoCompactAbove) {
      spawn_import_auto_compaction(state, c);
    }
  }
  if (kept && on_disk) {
    hold_step_for_tests("written", rule, cname);
    if (!file.owns_lock()) file.lock();
    release_kept(*kept, file);
  }
  return on_disk ? BatchEnd::Written : BatchEnd::Unsettled;
}

// A batch's write in the collection's write queue, under its write lock, so that no other
// write (the ingest port's included) falls between its read and its write. On the flush's
// request-pool thread, which waits for it; refused unrun once shutdown has begun (put back).
Result<BatchEnd> write_batch(const std::shared_ptr<CollectionsState>& state,
                             std::shared_ptr<collection::Collection> c,
                             const llm::JobSpawner& spawn, std::string_view rule,
                             std::vector<Error>& refused, BuildDocuments build,
                             common::FunctionRef<void()> missing, std::optional<std::uint64_t> life,
                             const KeptBatch* kept) {
  const std::string cname = c->name();
  // Test seam: HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE holds each batch before its turn while the
  // file exists, so that a flush takes as long as a test needs.
  persistence::hold_while_file_exists("HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE", kTarget,
                                      "Analytics flush held",
                                      {{"rule", rule}, {"collection", cname}});
  std::optional<Result<BatchEnd>> end;
  const bool ran =
      state->write_in_turn(cname,
                           [&] {
                             end = write_batch_in_turn(state, std::move(c), spawn, rule, refused,
                                                       build, missing, life, kept);
                           },
                           {});
  if (!ran) return fail(ErrorKind::ServiceUnavailable, "Server is shutting down");
  return std::move(*end);
}

// Whether the counts of a batch were made in the rule's collection as it is now: the one its
// name resolves to, in the life it had then. Counts of a collection the rule no longer names,
// or of an earlier life of the name, are not the rule's to write any more: dropped (WARN).
// A suspended collection keeps its life: its counts wait.
std::optional<BatchEnd> source_end(CollectionsState& state, const CheckedRule& checked,
                                   const analytics::PendingOwner& owner) {
  if (checked.names.front() == owner.collection) {
    if (auto c = state.registry->get(owner.collection); c && c->life() == owner.life) {
      return std::nullopt;
    }
    if (suspended_in(state, owner.collection, owner.life)) return BatchEnd::Waits;
  }
  log::warn(kTarget, "analytics flush: counts of an earlier collection dropped",
            {{"rule", owner.rule}, {"collection", owner.collection}});
  return BatchEnd::Dropped;
}

// One query batch (the caller puts it back when its write failed or it waits).
Result<BatchEnd> flush_queries(const std::shared_ptr<CollectionsState>& state,
                               const analytics::PendingQueryBatch& batch,
                               const CheckedRule& checked, const llm::JobSpawner& spawn,
                               std::vector<Error>& refused, const KeptBatch* kept) {
  const auto& rule = batch.rule;
  if (!rule.params || !rule.params->destination_collection || checked.names.size() < 2) {
    return BatchEnd::Dropped;
  }
  if (auto end = source_end(*state, checked, batch.owner())) return *end;
  const std::string& destination = *rule.params->destination_collection;
  auto warn_missing = [&] {
    log::warn(kTarget, "analytics flush: destination collection missing; dropping counts",
              {{"rule", rule.name}, {"destination", destination}});
  };
  auto c = state->registry->get(checked.names[1]);
  if (!c) {
    if (suspended_in(*state, checked.names[1], std::nullopt)) return BatchEnd::Waits;
    warn_missing();
    return BatchEnd::Dropped;
  }
  const auto entries = analytics::select_query_entries(batch);
  return write_batch(
      state, std::move(c), spawn, rule.name, refused,
      [&](const collection::Collection::Snapshot& snap, const schema::Schema& schema) {
        return analytics::query_documents(rule.name, entries, *snap.overlay, *snap.bundle, schema,
                                          refused);
      },
      warn_missing, std::nullopt, kept);
}

Result<BatchEnd> flush_deltas(const std::shared_ptr<CollectionsState>& state,
                              const analytics::PendingDeltaBatch& batch, const CheckedRule& checked,
                              const llm::JobSpawner& spawn, std::vector<Error>& refused,
                              const KeptBatch* kept) {
  const auto& rule = batch.rule;
  if (!rule.params || !rule.params->counter_field) return BatchEnd::Dropped;
  if (auto end = source_end(*state, checked, batch.owner())) return *end;
  auto warn_missing = [&] {
    log::warn(kTarget, "analytics flush: counter collection missing; dropping deltas",
              {{"rule", rule.name}, {"collection", rule.collection}});
  };
  auto c = state->registry->get(checked.names.front());
  if (!c) {
    if (suspended_in(*state, checked.names.front(), batch.life)) return BatchEnd::Waits;
    warn_missing();
    return BatchEnd::Dropped;
  }
  return write_batch(
      state, std::move(c), spawn, rule.name, refused,
      [&](const collection::Collection::Snapshot& snap, const schema::Schema& schema) {
        return analytics::counter_documents(batch, *snap.overlay, *snap.bundle, schema, refused);
      },
      warn_missing, batch.life, kept);
}

// The job's input and what it reached: the batches before `next_query` / `next_delta` were
// handled (written, dropped, or put back on failure).
struct FlushJob {
  CheckedRules rules;
  analytics::PendingCounts pending;
  std::size_t next_query = 0;
  std::size_t next_delta = 0;
};

// The batch's hand on analytics_pending.json when the file holds its owner's counts.
std::optional<KeptBatch> kept_batch(const CollectionsState& state, analytics::AnalyticsState& stats,
                                    const analytics::PendingOwner& owner,
                                    const analytics::AnalyticsRule& rule) {
  if (!state.data_dir) return std::nullopt;
  {
    auto file = stats.lock_pending_file();
    const analytics::KeptRecords& kept = stats.kept(file);
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& r) { return r.owner == owner; })) {
      return std::nullopt;
    }
  }
  std::string field = "count";
  if (!rule.is_query_rule()) {
    field = rule.params && rule.params->counter_field ? *rule.params->counter_field : "";
  }
  return KeptBatch{stats, *state.data_dir, owner, nullptr, nullptr, field};
}

// What became of a batch: put back when its write failed or it waits; else done, and a kept
// owner's record leaves the file.
template <typename Batch>
void settle_batch(analytics::AnalyticsState& stats, const Batch& batch, Result<BatchEnd>& end,
                  const std::optional<KeptBatch>& kept, std::vector<Error>& refused,
                  AnalyticsFlush& out) {
  if (!end || *end == BatchEnd::Waits) {
    // What a failed write refused is put back with its batch, not reported.
    stats.restore(batch);
    if (!end) out.failed.push_back(std::move(end.error()));
    return;
  }
  if constexpr (std::is_same_v<Batch, analytics::PendingDeltaBatch>) stats.delta_batch_done(batch);
  if (kept && *end != BatchEnd::Unsettled) {
    auto file = stats.lock_pending_file();
    release_kept(*kept, file);
  }
  std::move(refused.begin(), refused.end(), std::back_inserter(out.refused));
}

void run_analytics_flush(const std::shared_ptr<CollectionsState>& state,
                         analytics::AnalyticsState& stats, const llm::JobSpawner& spawn,
                         FlushJob& job, AnalyticsFlush& out) {
  for (; job.next_query < job.pending.queries.size(); ++job.next_query) {
    const auto& batch = job.pending.queries[job.next_query];
    std::optional<KeptBatch> kept = kept_batch(*state, stats, batch.owner(), batch.rule);
    if (kept) kept->queries = &batch.counts;
    std::vector<Error> refused;
    auto end = flush_queries(state, batch, job.rules.at(batch.rule.name), spawn, refused,
                             kept ? &*kept : nullptr);
    settle_batch(stats, batch, end, kept, refused, out);
  }
  for (; job.next_delta < job.pending.deltas.size(); ++job.next_delta) {
    const auto& batch = job.pending.deltas[job.next_delta];
    std::optional<KeptBatch> kept = kept_batch(*state, stats, batch.owner(), batch.rule);
    if (kept) kept->deltas = &batch.deltas;
    std::vector<Error> refused;
    auto end = flush_deltas(state, batch, job.rules.at(batch.rule.name), spawn, refused,
                            kept ? &*kept : nullptr);
    settle_batch(stats, batch, end, kept, refused, out);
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

std::int64_t flushed_value(CollectionsState& state, const analytics::FlushMark& mark,
                           std::string_view key) {
  auto c = state.registry->get(mark.collection);
  if (!c || c->life() != mark.life) return 0;
  const auto snap = c->snapshot();
  const auto doc = analytics::find_current_document(*snap.overlay, *snap.bundle, key);
  if (!doc) return 0;
  return analytics::integer_field(doc->to_json(*c->schema()), mark.field).value_or(0);
}

}  // namespace halvex::services
