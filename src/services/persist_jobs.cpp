// Background index saves after writes and the auto-compaction after HTTP imports.
#include "services/persist_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "builder/build_timing.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "persistence/bundle_persist.hpp"
#include "services/auto_compaction.hpp"
#include "services/build_apply.hpp"

namespace halvex::services {
namespace {
// The events keep the target they had when this lived among the routes.
constexpr const char* kTarget = "halvex::server::routes";
}  // namespace

namespace {

// Test seam: HALVEX_TEST_HOLD_PURGE_FILE holds a save that has written its index, before it
// purges the folded ids from the overlay store, while the file it names exists, so that a test
// can fold and save again in between.
void hold_purge_for_tests(std::string_view collection) {
  static const std::string file = [] {
    const char* v = std::getenv("HALVEX_TEST_HOLD_PURGE_FILE");
    return std::string(v != nullptr ? v : "");
  }();
  if (file.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  log::info(kTarget, "Overlay purge held", {{"collection", std::string(collection)}});
  while (std::filesystem::exists(file, ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

Status persist_job(CollectionsState& state,
                   const std::shared_ptr<collection::Collection>& collection,
                   const std::vector<std::string>& purge_ids) {
  if (!state.data_dir) return {};
  const std::string name = collection->name();
  Result<std::chrono::nanoseconds> saved = std::chrono::nanoseconds{0};
  std::uint64_t folds = 0;
  {
    // Snapshot and save under one lock: saves of one collection land in snapshot order.
    std::lock_guard lock(state.save_lock(name));
    // A collection dropped, suspended or replaced since the save was queued writes nothing:
    // its files are gone or belong to its successor, which saves itself.
    if (state.registry && state.registry->get(name) != collection) return {};
    folds = collection->overlay_folds();  // before the bundle: never more than it holds
    auto bundle = collection->current_bundle();
    // The store first: a fold of a delete saved while the store still held the id's older
    // upsert would bring the document back at the next start.
    if (auto written =
            collection->wait_overlay_written(std::chrono::steady_clock::now() + kOverlayWrittenWait);
        !written) {
      saved = std::unexpected(written.error());
    } else {
      saved = persistence::persist_bundle(state.data_dir->string(), name, *bundle);
    }
  }
  if (!saved) {
    log::error(kTarget, "Failed to persist index to disk",
               {{"collection", name}, {"error", saved.error().message}});
    return std::unexpected(saved.error());
  }
  collection->last_save_at = collection::unix_now_seconds();
  if (!purge_ids.empty()) hold_purge_for_tests(name);
  // Also with no ids of its own: every fold this save holds may leave the store.
  collection->purge_overlay_store(purge_ids, folds);
  if (state.metrics) {
    state.metrics->persistence_save_duration_seconds->get_or_create({name}).observe(
        std::chrono::duration<double>(*saved).count());
  }
  return {};
}

std::string without_data_dir(std::string text, const std::filesystem::path& data_dir) {
  std::vector<std::string> prefixes;
  auto add = [&](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.empty() && p != "/" &&
        std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) {
      prefixes.push_back(std::move(p));
    }
  };
  add(data_dir.string());
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(data_dir, ec); !ec) add(absolute.string());
  if (auto canonical = std::filesystem::weakly_canonical(data_dir, ec); !ec) {
    add(canonical.string());
  }
  // The longest first, so a prefix of another never leaves part of it behind.
  std::sort(prefixes.begin(), prefixes.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& prefix : prefixes) {
    const std::string with_slash = prefix + "/";
    for (std::size_t at; (at = text.find(with_slash)) != std::string::npos;) {
      text.erase(at, with_slash.size());
    }
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) {
      text.replace(at, prefix.size(), ".");
    }
  }
  return text;
}

Status persist_and_wait(const std::shared_ptr<CollectionsState>& state,
                        std::shared_ptr<collection::Collection> collection,
                        const std::vector<std::string>& purge_ids) {
  if (!collection->schema()->persistence_enabled || !state->data_dir) return {};
  // In place: the caller holds the collection's write lock, and a save queued on the blocking
  // pool could wait behind jobs that wait for that very lock (an ingest commit's build).
  Status saved = persist_job(*state, collection, purge_ids);
  if (!saved) {
    Error e = saved.error();
    e.message = without_data_dir(std::move(e.message), *state->data_dir);
    return std::unexpected(std::move(e));
  }
  return saved;
}

void schedule_persist(const std::shared_ptr<CollectionsState>& state,
                      std::shared_ptr<collection::Collection> collection,
                      std::vector<std::string> purge_ids) {
  if (!collection->schema()->persistence_enabled || !state->data_dir) return;
  state->run_blocking([state, collection = std::move(collection), ids = std::move(purge_ids)] {
    (void)persist_job(*state, collection, ids);
  });
}

void spawn_import_auto_compaction(const std::shared_ptr<CollectionsState>& state,
                                  std::shared_ptr<collection::Collection> collection) {
  queue_auto_compaction(
      state, std::move(collection),
      [](CollectionsState& state, const std::shared_ptr<collection::Collection>& collection) {
        hold_build_for_tests(collection->name());
        collection::CompactionResult result = collection->compact_overlay();
        log::info(kTarget, "Auto-compaction completed (HTTP import)",
                  {{"collection", collection->name()},
                   {"docs_compacted", result.docs_compacted},
                   {"compact_ms", result.compact_ms.value_or(0)}});
        // The save runs inside this job (already on the blocking pool).
        if (collection->schema()->persistence_enabled) {
          (void)persist_job(state, collection, result.purged_ids);
        }
        builder::purge_allocator_caches();
      });
}

Status check_overlay_room(const collection::Collection& collection) {
  if (collection.current_overlay()->doc_count() > kOverlayLimit) {
    return fail(ErrorKind::TooManyRequests, "Overlay full. Retry after compaction.");
  }
  return {};
}

void compact_when_large(const std::shared_ptr<CollectionsState>& state,
                        const std::shared_ptr<collection::Collection>& collection,
                        std::size_t held) {
  if (held > kAutoCompactAbove) spawn_import_auto_compaction(state, collection);
}

}  // namespace halvex::services
