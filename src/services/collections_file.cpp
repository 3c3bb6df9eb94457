// collections.json rewrites, start-up restore, overlay store adapter and shutdown drain.
#include "services/collections_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "collection/collection_registry.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "persistence/bundle_load.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/collection_files.hpp"
#include "persistence/collection_list.hpp"
#include "persistence/overlay_recovery.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/overlay_store_flush.hpp"
#include "persistence/registry_file.hpp"
#include "persistence/segment_generation.hpp"
#include "services/leftover_files.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

constexpr const char* kPersistenceTarget = "halvex::persistence";
constexpr const char* kServerTarget = "halvex_server";

// The collection's overlay sink over the overlay store's flush queue.
class OverlayStoreSink final : public collection::OverlaySink {
 public:
  explicit OverlayStoreSink(persistence::OverlayFlush flush) : flush_(std::move(flush)) {}

  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
             std::vector<std::string> deletes,
             std::shared_ptr<const schema::Schema> schema) override {
    return flush_.sender.offer_all(persistence::overlay_writes(
               std::move(upserts), std::move(deletes), schema)) != persistence::OfferStatus::Full;
  }
  bool purge(std::vector<std::string> ids) override {
    (void)flush_.sender.offer_upkeep(
        persistence::OverlayOp{persistence::OverlayOp::Purge{std::move(ids)}});
    return true;
  }

  bool relayout(std::shared_ptr<const schema::Schema> schema) override {
    return flush_.sender.offer(
               persistence::OverlayOp{persistence::OverlayOp::Relayout{std::move(schema)}},
               std::chrono::milliseconds{0}) != persistence::OfferStatus::Full;
  }

  std::optional<std::string> commit_failure() const override {
    return flush_.sender.commit_failure();
  }
  Status wait_written(std::chrono::steady_clock::time_point deadline) override {
    return flush_.sender.wait_written(deadline);
  }

  void close() { flush_.sender.close(); }
  bool wait(std::chrono::steady_clock::time_point deadline) {
    return flush_.task.wait_until(deadline);
  }
  // After wait returned true: the operations the task could not write.
  std::size_t unwritten() const { return flush_.task.unwritten(); }
  // The acknowledged writes not yet committed, whether the task ended or not.
  std::size_t unwritten_writes() const { return flush_.sender.unwritten_writes(); }
  // Whether the task holds operations it has not committed, all of them its own upkeep.
  bool holds_upkeep_only() const {
    return flush_.sender.unwritten_writes() == 0 && flush_.sender.uncommitted() > 0;
  }

 private:
  persistence::OverlayFlush flush_;
};

}  // namespace

Status save_collections(CollectionsState& state) {
  if (!state.data_dir) return {};
  std::lock_guard lock(state.file_mutex);
  return save_collections_locked(state);
}

Status save_collections_locked(
    CollectionsState& state,
    const std::function<void(std::vector<schema::PersistedCollection>&)>& adjust) {
  if (!state.data_dir) return {};
  std::vector<schema::PersistedCollection> entries;
  for (const auto& c : state.registry->snapshot()) {
    schema::PersistedCollection e;
    e.created_at = c->created_at.load();
    e.life = c->life();
    e.schema = *c->schema();
    entries.push_back(std::move(e));
  }
  for (const auto& kept : state.kept_entries) {
    if (!state.registry->get(kept.schema.name)) entries.push_back(kept);
  }
  if (adjust) adjust(entries);
  return persistence::save_collection_list(*state.data_dir, entries);
}

SchemaFileSteps schema_file_steps(CollectionsState& state, std::optional<Error>& unsaved) {
  auto hold = std::make_shared<std::unique_lock<std::mutex>>(state.file_mutex, std::defer_lock);
  SchemaFileSteps steps;
  steps.before_swap = [&state, &unsaved, hold](const schema::Schema& next) -> Status {
    hold->lock();
    Status st = save_collections_locked(state, [&](std::vector<schema::PersistedCollection>& all) {
      for (auto& e : all) {
        if (e.schema.name == next.name) e.schema = next;
      }
    });
    if (!st) {
      hold->unlock();
      unsaved = st.error();
    }
    return st;
  };
  steps.after_swap = [hold] {
    if (hold->owns_lock()) hold->unlock();
  };
  return steps;
}

std::shared_ptr<collection::OverlaySink> make_overlay_store_sink(persistence::OverlayFlush flush) {
  return std::make_shared<OverlayStoreSink>(std::move(flush));
}

bool close_overlay_sink(collection::OverlaySink& sink,
                        std::chrono::steady_clock::time_point deadline) {
  auto* store = dynamic_cast<OverlayStoreSink*>(&sink);
  if (store == nullptr) return true;
  store->close();
  return store->wait(deadline);
}

collection::StorageHooks make_storage_hooks(std::weak_ptr<CollectionsState> weak) {
  collection::StorageHooks hooks;
  hooks.claim_segment_generation = [](const std::filesystem::path& data_dir,
                                      const std::string& name) -> Result<std::uint64_t> {
    return persistence::claim_segment_generation(data_dir.string(), name);
  };
  hooks.persist_bundle = [weak](const std::filesystem::path& data_dir, const std::string& name,
                                const index::IndexBundle& bundle) -> Status {
    // A dropped or suspended collection's late save writes nothing (see the drop clean-up,
    // which removes the files under the same lock).
    std::unique_lock<std::mutex> hold;
    // The bundle is taken again under the lock: a snapshot taken before it may be older than
    // one another save has written meanwhile (an ingest compaction's), and writing it over
    // that one would take back changes whose overlay-store copies were purged after that save.
    collection::BundlePtr current;
    if (auto state = weak.lock()) {
      hold = std::unique_lock<std::mutex>(state->save_lock(name));
      if (!state->registry) return {};
      auto c = state->registry->get(name);
      if (!c) return {};
      current = c->current_bundle();
      // The store first (see persist_job).
      if (auto written =
              c->wait_overlay_written(std::chrono::steady_clock::now() + kOverlayWrittenWait);
          !written) {
        return std::unexpected(written.error());
      }
    }
    auto saved = persistence::persist_bundle(data_dir.string(), name, current ? *current : bundle);
    if (!saved) return std::unexpected(saved.error());
    return {};
  };
  hooks.open_overlay_store =
      [](const std::filesystem::path& data_dir, const std::string& name,
         std::uint64_t interval) -> Result<std::shared_ptr<collection::OverlaySink>> {
    auto store = persistence::OverlayStore::open(data_dir, name);
    if (!store) return std::unexpected(store.error());
    auto flush = persistence::spawn_overlay_flush_task(std::move(*store), interval);
    if (!flush) return std::unexpected(flush.error());
    return std::make_shared<OverlayStoreSink>(std::move(*flush));
  };
  hooks.compaction_observed = [weak](std::string_view name, double seconds) {
    auto state = weak.lock();
    if (!state || !state->metrics) return;
    state->metrics->compaction_total->get_or_create({std::string(name)}).inc();
    state->metrics->compaction_duration_seconds->get_or_create({std::string(name)})
        .observe(seconds);
  };
  hooks.save_observed = [weak](std::string_view name, double seconds) {
    auto state = weak.lock();
    if (!state || !state->metrics) return;
    state->metrics->persistence_save_duration_seconds->get_or_create({std::string(name)})
        .observe(seconds);
  };
  return hooks;
}

Status restore_collections(CollectionsState& state, std::uint64_t overlay_flush_interval_ms) {
  if (!state.data_dir) return {};
  const std::filesystem::path& dir = *state.data_dir;
  // An invalid file is moved aside by the load and yields no entries; an error here is the
  // environment's (the ERROR event is logged by the load), and starting without the list
  // would let the next collection change rewrite it with only itself.
  auto entries = persistence::load_collection_list(dir);
  if (!entries) {
    Error error = entries.error();
    error.message =
        fmt::format(fmt::runtime(persistence::kCollectionsFile.load_failed), error.message);
    return fail(std::move(error));
  }
  // Recorded drops a kill cut short lose their files; a name the list merely does not hold
  // keeps them. Only a list read whole says which names it holds: a missing one, or one moved
  // aside as unreadable, holds none that could void a record.
  std::error_code list_ec;
  std::vector<std::string> listed;
  for (const auto& entry : *entries) listed.push_back(entry.schema.name);
  const bool read_whole =
      std::filesystem::is_regular_file(dir / persistence::kCollectionListFile.file_name, list_ec);
  settle_collection_files(dir, read_whole ? &listed : nullptr);
  // A listed collection with no file at all (a snapshot taken while the list was lost, files
  // removed outside the server) starts empty: said, naming it, rather than served in silence.
  const std::vector<std::string> with_files = persistence::collections_with_files(dir);
  for (const auto& entry : *entries) {
    if (entry.schema.persistence_enabled &&
        !std::binary_search(with_files.begin(), with_files.end(), entry.schema.name)) {
      log::warn(kPersistenceTarget,
                "A collection collections.json lists has no files; it starts empty",
                {{"collection", entry.schema.name}});
    }
  }
  for (auto& entry : *entries) {
    entry.schema.prepare();
    auto schema = std::make_shared<const schema::Schema>(std::move(entry.schema));
    const std::string& name = schema->name;

    std::optional<index::IndexBundle> bundle;
    try {
      auto loaded = persistence::load_index_bundle(dir.string(), name, schema);
      if (!loaded && (loaded.error().kind == ErrorKind::BadRequest ||
                      loaded.error().kind == ErrorKind::InvalidData)) {
        log::warn(kPersistenceTarget, "Failed to load index from disk, starting empty",
                  {{"collection", name}, {"error", loaded.error().message}});
      } else if (!loaded) {
        // Invalid files are quarantined inside the load; what is left is the environment's
        // (permissions, open files, memory). Serving the collection empty would let its next
        // save prune the generation that could not be read.
        log::error(kPersistenceTarget, "Failed to load index from disk",
                   {{"collection", name}, {"error", loaded.error().message}});
        Error error = loaded.error();
        error.message = fmt::format("Failed to load the index of collection `{}` from disk: {}",
                                    name, error.message);
        return fail(std::move(error));
      } else if (*loaded) {
        bundle = std::move(**loaded);
        log::info(kPersistenceTarget, "Restored index bundle from disk",
                  {{"collection", name},
                   {"docs", std::uint64_t{bundle->doc_count}},
                   {"segments", std::uint64_t{bundle->segments.size()}}});
      }
    } catch (const std::bad_alloc&) {
      // Memory is the environment's too: nothing is touched, start-up ends.
      return fail(
          ErrorKind::Io,
          fmt::format("Failed to load the index of collection `{}` from disk: out of memory",
                      name));
    } catch (const std::exception&) {
      log::error(kPersistenceTarget,
                 "Index data is corrupt or incompatible (panic during deserialization). Starting "
                 "empty. Re-import data to rebuild.",
                 {{"collection", name}});
      bundle.reset();
    }

    std::shared_ptr<collection::OverlaySink> sink;
    std::optional<persistence::OverlayContents> contents;
    if (schema->persistence_enabled && schema->index_mode == schema::IndexMode::Realtime) {
      auto recovered =
          persistence::recover_overlay(dir, name, schema->fields, overlay_flush_interval_ms);
      if (!recovered) {
        // A store moved aside as invalid has been replaced already; what is left is the
        // environment's (a directory in its place, permissions, open files): start-up ends, as
        // for an index, rather than serve the collection without its acknowledged overlay.
        log::error(kPersistenceTarget, "Failed to recover overlay",
                   {{"collection", name}, {"error", recovered.error().message}});
        Error error = recovered.error();
        error.message = fmt::format("Failed to recover the overlay of collection `{}`: {}", name,
                                    error.message);
        return fail(std::move(error));
      }
      contents = std::move(recovered->contents);
      sink = std::make_shared<OverlayStoreSink>(std::move(recovered->flush));
    }

    auto c = std::make_shared<collection::Collection>(schema, dir, nullptr, entry.created_at,
                                                      entry.life);
    if (bundle) c->store_bundle(std::move(*bundle));
    c->updated_at = 0;
    if (contents) {
      // Replayed without the sink: the store already holds these operations.
      for (auto& d : contents->docs) (void)c->overlay_upsert(std::move(d));
      for (auto& id : contents->tombstones) (void)c->overlay_delete(std::move(id));
      if (!contents->docs.empty() || !contents->tombstones.empty()) {
        log::info(kPersistenceTarget, "Recovered overlay from disk",
                  {{"collection", name},
                   {"docs", std::uint64_t{contents->docs.size()}},
                   {"tombstones", std::uint64_t{contents->tombstones.size()}}});
      }
    }
    if (sink) c->set_overlay_flush(std::move(sink));
    state.registry->remove(name);
    state.registry->insert(std::move(c));
  }
  if (const std::size_t n = state.registry->size(); n > 0) {
    log::info(kServerTarget, "Loaded collections from disk", {{"count", std::uint64_t{n}}});
  }
  return {};
}

namespace {

using DrainClock = std::chrono::steady_clock;
// How often a drain looks again at what it waits for (a job or task that ends wakes it
// sooner).
constexpr std::chrono::milliseconds kDrainLook{50};

// A live collection's store sink, with the collection's name.
struct DrainedStore {
  std::string collection;
  std::shared_ptr<collection::OverlaySink> sink;
  OverlayStoreSink* store = nullptr;  // null: a sink of another kind, nothing to wait for
  bool ended = false;
};

// Reports what is left at the watch's times, over all the phases of one drain.
class DrainReports {
 public:
  explicit DrainReports(const DrainWatch& watch)
      : watch_(watch), next_(DrainClock::now() + watch.first_report) {}

  template <typename Left>
  void tick(Left left) {
    if (!watch_.report || DrainClock::now() < next_) return;
    watch_.report(left());
    next_ = DrainClock::now() + watch_.report_every;
  }

 private:
  const DrainWatch& watch_;
  DrainClock::time_point next_;
};

DrainLeft drain_left(const CollectionsState& state, const std::vector<DrainedStore>& stores) {
  DrainLeft left;
  for (const DrainedStore& s : stores) {
    if (s.store == nullptr || s.ended) continue;
    ++left.stores_writing;
    left.unwritten += s.store->unwritten_writes();
  }
  left.writes_running = state.writes_running();
  const std::size_t running = state.jobs.running();
  left.background_jobs = running > left.writes_running ? running - left.writes_running : 0;
  return left;
}

// The live collections' store sinks as they are now (taken, when `take`: the collections are
// retired and their queues may close).
std::vector<DrainedStore> drained_stores(CollectionsState& state, bool take) {
  std::vector<DrainedStore> out;
  for (const auto& c : state.registry->snapshot()) {
    auto sink = take ? c->take_overlay_flush() : c->overlay_flush();
    if (!sink) continue;
    auto* store = dynamic_cast<OverlayStoreSink*>(sink.get());
    out.push_back({c->name(), std::move(sink), store});
  }
  return out;
}

// Waits until no background job runs; once `unacknowledged_until` has passed, until only write
// requests (never answered) run. True when none runs.
bool wait_for_jobs(CollectionsState& state, const std::vector<DrainedStore>& stores,
                   DrainClock::time_point unacknowledged_until, DrainReports& reports) {
  for (;;) {
    if (state.jobs.wait_idle(DrainClock::now() + kDrainLook)) return true;
    if (DrainClock::now() >= unacknowledged_until &&
        state.jobs.running() <= state.writes_running()) {
      return false;
    }
    reports.tick([&] { return drain_left(state, stores); });
  }
}

}  // namespace

DrainOutcome drain_collections(CollectionsState& state, const DrainWatch& watch) {
  DrainReports reports(watch);
  const auto unacknowledged_until = DrainClock::now() + watch.unacknowledged_limit;
  // Saves first: a save that ends offers the purge of the ids its index folded, which must
  // reach the store before its queue closes, or a restart replays them.
  DrainOutcome out;
  out.finished = wait_for_jobs(state, drained_stores(state, false), unacknowledged_until, reports);
  std::vector<DrainedStore> stores = drained_stores(state, true);
  for (DrainedStore& s : stores) {
    if (s.store != nullptr) s.store->close();
  }
  const bool jobs_ended = wait_for_jobs(state, stores, unacknowledged_until, reports);
  out.finished = jobs_ended && out.finished;
  if (!jobs_ended) {
    const DrainLeft left = drain_left(state, {});
    out.writes_running = left.writes_running;
    out.background_jobs = left.background_jobs;
  }
  for (DrainedStore& s : stores) {
    if (s.store == nullptr) continue;
    // A task writes as long as its commits succeed; one whose last attempt failed after its
    // queue closed ends and counts what it could not write.
    while (!(s.ended = s.store->wait(DrainClock::now() + kDrainLook))) {
      // A task left with its own upkeep only (a purge of rows a saved index holds) loses no
      // write when the process ends without it. One that has committed everything is closing
      // its store: it is waited for.
      if (DrainClock::now() >= unacknowledged_until && s.store->holds_upkeep_only()) break;
      reports.tick([&] { return drain_left(state, stores); });
    }
    if (!s.ended) {
      ++out.stores_not_closed;
      continue;
    }
    if (const std::size_t unwritten = s.store->unwritten(); unwritten > 0) {
      out.unwritten += unwritten;
      out.unwritten_collections.push_back(s.collection);
    }
  }
  return out;
}

}  // namespace halvex::services
