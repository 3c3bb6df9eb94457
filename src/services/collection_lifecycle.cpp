// Creation, drop and its clean-up, schema change, compaction on request and the
// suspended-collection check.
#include "services/collection_lifecycle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "analytics/analytics_state.hpp"
#include "builder/build_timing.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_checks.hpp"
#include "collection/collection_registry.hpp"
#include "collection/memory.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/collection_files.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/test_hold.hpp"
#include "services/build_apply.hpp"
#include "services/collections_file.hpp"
#include "services/collections_state.hpp"
#include "services/curation_checks.hpp"
#include "services/leftover_files.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

// The events keep the target they had when this lived among the routes.
constexpr const char* kTarget = "halvex::server::routes";
constexpr std::chrono::seconds kFlushCloseWait{60};

// Test seam: while the file that HALVEX_TEST_HOLD_DROP_FILE names holds `step` as its first
// line, a drop waits at that step ("before record": collections.json written, the drop not
// recorded nor answered; "before removal", "manifest removed", "index files removed", "files
// removed": the record not removed yet), after logging "Drop removal held" once.
void hold_drop_removal_for_tests(std::string_view collection, std::string_view step) {
  persistence::hold_while_file_names_step(
      "HALVEX_TEST_HOLD_DROP_FILE", step, kTarget, "Drop removal held",
      {{"collection", std::string(collection)}, {"step", std::string(step)}});
}

// A compaction of a dropped collection would write files under its name after their removal
// (or into a new collection's of the name): one running ends first, and the flag stays taken,
// so that none starts again on this collection (compact_overlay and compact_segments skip it).
void stop_compactions(collection::Collection& c) {
  for (bool idle = false; !c.compacting.compare_exchange_weak(idle, true); idle = false) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)c.lock_bundle_writes();  // a segment compaction that took the lock first ends
}

// Records the drop of `name` (collections.json no longer lists it). False, with an ERROR, when
// the record could not be written: the files are then kept, never read again as the list does
// not name them, and moved aside by a later creation of the name.
bool record_drop(const CollectionsState& state, const std::string& name) {
  if (!state.data_dir || !collection::is_valid_collection_name(name)) return false;
  hold_drop_removal_for_tests(name, "before record");
  if (auto st = persistence::write_drop_record(*state.data_dir, name); !st) {
    log::error(kTarget, "Failed to record the drop; the collection's files are kept",
               {{"collection", name}, {"error", st.error().message}});
    return false;
  }
  return true;
}

}  // namespace

schema::CollectionSummary collection_summary(const collection::Collection& c) {
  const auto snap = c.snapshot();
  schema::OverlayStats stats;
  std::uint32_t docs = snap.bundle->doc_count;
  if (c.is_realtime()) {
    stats.num_documents = snap.overlay->doc_count();
    stats.num_tombstones = snap.overlay->tombstone_count();
    stats.last_compaction_at = c.last_compaction_at.load();
    docs = c.num_documents();
  }
  return schema::summarize_schema(c.name(), *c.schema(), docs, c.created_at.load(), stats);
}

std::expected<schema::CollectionSummary, CreateRefusal> create_live_collection(
    CollectionsState& collections, BuildLock& build_lock, schema::Schema schema,
    bool undo_unsaved) {
  std::lock_guard build(build_lock);
  // Aliases and collections share one namespace. An alias blocks the name even when its
  // target is gone.
  if (collections.aliases && collections.aliases->get(schema.name)) {
    return std::unexpected(CreateRefusal{CreateRefusal::AliasExists, {}, {}});
  }
  // A suspended collection keeps its name, entry and files until it is resumed.
  if (is_suspended_collection(collections, schema.name)) {
    return std::unexpected(CreateRefusal{
        CreateRefusal::Registry, collection::CollectionError::already_exists(schema.name), {}});
  }
  // A creation the registry would refuse touches no file: the leftovers stay where they are.
  if (auto valid = collection::check_collection_schema(schema); !valid) {
    return std::unexpected(CreateRefusal{CreateRefusal::Registry, std::move(valid.error()), {}});
  }
  // No rule of a set it lists may fail its searches. Listing a set takes a key that may read
  // it, so the refusal quotes the rule's error.
  if (schema.curation_sets && !schema.curation_sets->empty()) {
    schema::Schema prepared = schema;
    prepared.prepare();
    if (auto refused = refuse_listed_rule_filters(
            collections, std::make_shared<const schema::Schema>(std::move(prepared)), true)) {
      return std::unexpected(CreateRefusal{CreateRefusal::Registry, std::move(*refused), {}});
    }
  }
  // A new collection starts empty: nothing an earlier one of the name left is read as its own.
  if (!collections.registry->get(schema.name) &&
      collections.registry->size() < collection::kMaxCollections) {
    if (auto cleared = clear_files_for_creation(collections, schema.name); !cleared) {
      return std::unexpected(CreateRefusal{CreateRefusal::Unsaved, {}, std::move(cleared.error())});
    }
  }
  auto created = collections.registry->create_collection(std::move(schema));
  if (!created) {
    return std::unexpected(CreateRefusal{CreateRefusal::Registry, std::move(created.error()), {}});
  }
  if (auto saved = save_collections(collections); !saved && undo_unsaved) {
    undo_unsaved_creation(collections, (*created)->name());
    return std::unexpected(CreateRefusal{CreateRefusal::Unsaved, {}, std::move(saved.error())});
  }
  // A persisted collection has its directory from its creation on, so that a start that finds
  // none can tell files lost from files never written.
  if (collections.data_dir && (*created)->schema()->persistence_enabled) {
    if (auto st =
            persistence::create_collection_directory(*collections.data_dir, (*created)->name());
        !st) {
      log::warn(kTarget, "Failed to create a collection's directory",
                {{"collection", (*created)->name()}, {"error", st.error().message}});
    }
  }
  log::info(kTarget, "Collection created", {{"collection", (*created)->name()}});
  return collection_summary(**created);
}

void undo_unsaved_creation(CollectionsState& collections, const std::string& name) {
  if (auto removed = collections.registry->remove(name)) {
    const bool recorded = record_drop(collections, name);
    remove_collection_leftovers(collections, name, std::move(removed), recorded);
  }
}

std::expected<schema::CollectionSummary, DropRefusal> drop_live_collection(
    const std::shared_ptr<CollectionsState>& state, std::unique_lock<BuildLock>& build,
    const std::string& resolved) {
  if (state->aliases) {
    if (auto aliases = state->aliases->aliases_of(resolved); !aliases.empty()) {
      return std::unexpected(DropRefusal{DropRefusal::HasAliases, std::move(aliases), {}});
    }
  }

  std::shared_ptr<collection::Collection> removed;
  schema::CollectionSummary summary;
  {
    std::lock_guard write(state->write_lock(resolved));
    auto c = state->registry->get(resolved);
    if (!c) return std::unexpected(DropRefusal{DropRefusal::NotFound, {}, {}});
    summary = collection_summary(*c);
    // The file forgets the collection before anything else changes: when it cannot be written
    // the collection stays, files and all.
    std::lock_guard file(state->file_mutex);
    auto st = save_collections_locked(*state, [&](std::vector<schema::PersistedCollection>& all) {
      std::erase_if(all, [&](const auto& e) { return e.schema.name == resolved; });
    });
    if (!st) return std::unexpected(DropRefusal{DropRefusal::Unsaved, {}, std::move(st.error())});
    removed = state->registry->remove(resolved);
  }
  // What requests left behind in this life of the name goes with it.
  if (state->analytics) state->analytics->forget_collection(resolved, removed->life());
  // Recorded before the drop answers: only a recorded drop's files are removed, by the job
  // below or, after a kill, by the next start or creation of the name.
  const bool recorded = record_drop(*state, resolved);

  // The job owns the build lock from here and releases it from its own thread when done.
  BuildLock* lock = build.release();
  state->run_blocking(
      [state, cname = resolved, removed = std::move(removed), lock, recorded]() mutable {
        struct Release {
          BuildLock* lock;
          ~Release() { lock->unlock(); }
        } release{lock};
        remove_collection_leftovers(*state, cname, std::move(removed), recorded);
      });
  log::info(kTarget, "Collection deleted", {{"collection", resolved}});
  return summary;
}

void remove_collection_leftovers(CollectionsState& state, const std::string& name,
                                 std::shared_ptr<collection::Collection> removed, bool recorded) {
  // Names reach the file system only when they pass the creation rule (no separators, no dot
  // segments); remove_all removes a symbolic link itself, never what it points to. Only a
  // recorded drop's files are removed.
  const bool removable = recorded && state.data_dir && collection::is_valid_collection_name(name);
  bool all_removed = removable;
  stop_compactions(*removed);
  hold_drop_removal_for_tests(name, "before removal");
  if (removable) {
    // Under the save locks: a save already running finishes first, a later one finds the
    // collection unregistered and writes nothing, and a snapshot that still lists the
    // collection copies its files before they go.
    std::lock_guard save(state.save_lock(name));
    std::lock_guard saving(persistence::bundle_save_lock(name));
    // The manifest first: no load reads the segments it named, whatever a kill leaves of them.
    Status st = persistence::remove_collection_manifest(*state.data_dir, name);
    if (st) {
      hold_drop_removal_for_tests(name, "manifest removed");
      st = persistence::remove_collection_index_files(*state.data_dir, name);
    }
    if (!st) {
      all_removed = false;
      log::error(kTarget, fmt::format("Failed to delete index files: {}", st.error().message),
                 {{"collection", name}});
    }
  }
  hold_drop_removal_for_tests(name, "index files removed");
  if (auto sink = removed->take_overlay_flush()) {
    if (!close_overlay_sink(*sink, std::chrono::steady_clock::now() + kFlushCloseWait)) {
      log::warn(kTarget, "Overlay flush task still running at drop", {{"collection", name}});
    }
  }
  if (removable) {
    if (auto st = persistence::remove_overlay_store(*state.data_dir, name); !st) {
      all_removed = false;
      log::error(kTarget, fmt::format("Failed to delete overlay db: {}", st.error().message),
                 {{"collection", name}});
    }
  }
  hold_drop_removal_for_tests(name, "files removed");
  // A record whose files are not all gone stays: the next start or creation removes the rest.
  if (all_removed) {
    if (auto st = persistence::remove_drop_record(*state.data_dir, name); !st) {
      log::error(kTarget, "Failed to remove a drop record",
                 {{"collection", name}, {"error", st.error().message}});
    }
  }
  removed.reset();
  builder::purge_allocator_caches();
  log::info(kTarget, "Collection delete cleanup done", {{"collection", name}});
}

std::expected<schema::CollectionSummary, SchemaChangeRefusal> change_collection_schema(
    const std::shared_ptr<CollectionsState>& state, const std::string& resolved,
    SchemaChangeRequest change) {
  // collections.json takes the new schema before the swap: when it cannot be written the
  // collection stays as it was.
  std::optional<Error> unsaved;
  auto steps = schema_file_steps(*state, unsaved);
  const bool quote_rule_filters = change.may_read_curation_sets;
  auto write_schema = [&](const schema::Schema& next) -> Status {
    // No rule of a set the changed collection lists may fail its searches.
    if (next.curation_sets && !next.curation_sets->empty()) {
      if (auto refused = refuse_listed_rule_filters(
              *state, std::make_shared<const schema::Schema>(next), quote_rule_filters)) {
        return fail(ErrorKind::BadRequest, refused->message());
      }
    }
    hold_schema_change_for_tests(resolved, "before collections.json");
    Status st = steps.before_swap(next);
    if (st) hold_schema_change_for_tests(resolved, "after collections.json");
    return st;
  };
  auto changed = [&] {
    // The write lock keeps the document endpoints out until the replacement is registered;
    // they then find it under the name.
    std::lock_guard write(state->write_lock(resolved));
    hold_write_for_tests(resolved, "schema change");
    return state->registry->update_schema(
        resolved, change.fields, std::move(change.metadata), std::move(change.synonym_sets),
        std::move(change.curation_sets), write_schema, steps.after_swap);
  }();
  steps.after_swap();
  if (!changed) {
    if (unsaved) {
      return std::unexpected(SchemaChangeRefusal{SchemaChangeRefusal::Unsaved, {}, *unsaved});
    }
    return std::unexpected(
        SchemaChangeRefusal{SchemaChangeRefusal::Registry, std::move(changed.error()), {}});
  }
  schedule_persist(state, changed->collection, std::move(changed->purge_after_save));
  return collection_summary(*changed->collection);
}

Result<CompactionDone> compact_on_request(const std::shared_ptr<CollectionsState>& state,
                                          const std::shared_ptr<collection::Collection>& c,
                                          const std::string& name) {
  collection::CompactionResult result = c->compact_overlay();
  const std::uint64_t ms = result.compact_ms.value_or(0);
  if (state->metrics) {
    state->metrics->compaction_total->get_or_create({name}).inc();
    state->metrics->compaction_duration_seconds->get_or_create({name}).observe(
        static_cast<double>(ms) / 1000.0);
  }
  // Answered once saved. The folded ids leave the overlay store after the save, so a restart
  // does not replay them.
  Status saved = persist_and_wait(state, c, result.purged_ids);
  builder::purge_allocator_caches();
  if (!saved) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to persist index to disk: {}", saved.error().message));
  }
  return CompactionDone{ms, result.docs_compacted, result.total_docs};
}

Result<std::uint64_t> compact_all_realtime(
    const std::shared_ptr<CollectionsState>& state,
    const std::vector<std::shared_ptr<collection::Collection>>& list) {
  std::uint64_t count = 0;
  for (const auto& c : list) {
    if (!c->is_realtime()) continue;
    auto folded = c->compact_overlay();
    // The folded ids leave the overlay store once the new index is saved; otherwise a
    // restart would replay them.
    if (auto saved = persist_and_wait(state, c, folded.purged_ids); !saved) {
      return fail(ErrorKind::Internal,
                  fmt::format("persist `{}`: {}", c->name(), saved.error().message));
    }
    ++count;
  }
  return count;
}

bool is_suspended_collection(CollectionsState& state, std::string_view name) {
  std::lock_guard lock(state.file_mutex);
  for (const auto& e : state.kept_entries) {
    if (e.schema.name == name) return true;
  }
  return false;
}

std::optional<CollectionLifeNow> collection_life(CollectionsState& state, std::string_view name) {
  if (auto c = state.registry->get(name)) return CollectionLifeNow{c->life(), c->created_at.load()};
  std::lock_guard lock(state.file_mutex);
  for (const auto& e : state.kept_entries) {
    if (e.schema.name == name) return CollectionLifeNow{e.life, e.created_at};
  }
  return std::nullopt;
}

}  // namespace halvex::services
