// Suspend and resume: the save, the kept entry and the registry's removal; the reload of the
// saved index, entry and overlay store.
#include "services/suspend_resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "builder/build_timing.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_checks.hpp"
#include "collection/collection_registry.hpp"
#include "collection/memory.hpp"
#include "collection/unavailable_overlay_sink.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "persistence/bundle_load.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/overlay_recovery.hpp"
#include "persistence/registry_file.hpp"
#include "schema/schema_reader.hpp"
#include "services/collections_file.hpp"
#include "services/collections_state.hpp"
#include "services/import_memory.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "halvex::server::routes";
constexpr std::chrono::seconds kFlushCloseWait{60};

// The sizes of the entries directly inside `dir` (a subdirectory counts with its own size).
std::uint64_t directory_bytes(const fs::path& dir) {
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::error_code size_ec;
    const auto st = entry.symlink_status(size_ec);
    if (size_ec) continue;
    if (fs::is_regular_file(st)) {
      const auto n = entry.file_size(size_ec);
      if (!size_ec) sum += n;
    } else if (fs::is_directory(st)) {
      sum += 4096;
    }
  }
  return sum;
}

// Every entry of collections.json, read without moving anything aside: resume only reads.
Result<std::vector<schema::PersistedCollection>> parse_collection_list(std::string_view text) {
  std::vector<schema::PersistedCollection> out;
  auto st = persistence::read_registry_text(text, [&](common::JsonCursor& c) {
    return c.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
      schema::PersistedCollection entry;
      if (auto r = schema::read_persisted_collection(e, entry); !r) return r;
      out.push_back(std::move(entry));
      return {};
    });
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace

Result<std::uint64_t> suspend_collection(CollectionsState& state,
                                         [[maybe_unused]] const std::unique_lock<BuildLock>& build,
                                         const std::string& resolved) {
  if (state.aliases) {
    if (auto aliases = state.aliases->aliases_of(resolved); !aliases.empty()) {
      return fail(ErrorKind::BadRequest,
                  fmt::format("Cannot suspend collection `{}`: it has active aliases: {}. "
                              "Delete the aliases first.",
                              resolved, fmt::join(aliases, ", ")));
    }
  }

  std::lock_guard write(state.write_lock(resolved));
  auto c = state.registry->get(resolved);
  if (!c) return fail(ErrorKind::NotFound, fmt::format("Collection `{}` not found.", resolved));
  if (!c->schema()->persistence_enabled) {
    return fail(ErrorKind::BadRequest,
                fmt::format("Collection `{}` has persistence disabled. Cannot suspend "
                            "without data loss.",
                            resolved));
  }
  if (state.data_dir) {
    std::lock_guard save(state.save_lock(resolved));
    const std::uint64_t folds = c->overlay_folds();  // before the bundle, as a save's
    const collection::BundlePtr bundle = c->current_bundle();
    // The store first (see persist_job): a saved fold of a delete must never be newer than the
    // store, whose older copy of the id a restart would replay over the saved index.
    if (auto written =
            c->wait_overlay_written(std::chrono::steady_clock::now() + kOverlayWrittenWait);
        !written) {
      return fail(ErrorKind::Internal, fmt::format("Failed to persist index before suspend: {}",
                                                   written.error().message));
    }
    auto saved = persistence::persist_bundle(state.data_dir->string(), resolved, *bundle);
    if (!saved) {
      return fail(ErrorKind::Internal,
                  fmt::format("Failed to persist index before suspend: {}", saved.error().message));
    }
    c->last_save_at = collection::unix_now_seconds();
    // The folds the saved index holds leave the store before it closes, as after any save: a
    // compaction's own save finds the collection suspended and purges nothing, and a resume
    // would replay them into the overlay, past its limit after a large import.
    c->purge_overlay_store({}, folds);
  }
  {
    // The entry moves from the live list to the kept ones: the file keeps the same content,
    // and a failed write leaves everything as it was.
    std::lock_guard file(state.file_mutex);
    schema::PersistedCollection entry;
    entry.created_at = c->created_at.load();
    entry.life = c->life();
    entry.schema = *c->schema();
    state.kept_entries.push_back(std::move(entry));
    if (auto st = save_collections_locked(state); !st) {
      state.kept_entries.pop_back();
      return fail(ErrorKind::Internal,
                  fmt::format("Failed to update collections.json: {}", st.error().message));
    }
    state.registry->remove(resolved);
  }
  // No write reaches the collection any more (the write lock is held and it is unregistered):
  // the flush task writes what its queue holds, and the store has every acknowledged write.
  if (auto sink = c->take_overlay_flush()) {
    if (!close_overlay_sink(*sink, std::chrono::steady_clock::now() + kFlushCloseWait)) {
      log::warn(kTarget, "Overlay flush task still running at suspend", {{"collection", resolved}});
    }
  }
  const std::uint64_t docs = c->current_bundle()->doc_count;
  c.reset();
  builder::purge_allocator_caches();
  log::info(kTarget, "Collection suspended", {{"collection", resolved}, {"docs", docs}});

  return docs;
}

Result<std::uint64_t> resume_collection(CollectionsState& state, BuildLock& build_lock,
                                        std::uint64_t memory_limit_bytes, const std::string& name) {
  std::lock_guard build(build_lock);
  std::lock_guard write(state.write_lock(name));
  if (state.registry->get(name)) {
    return fail(ErrorKind::Conflict, fmt::format("Collection `{}` is already loaded.", name));
  }
  const auto not_persisted = [&] {
    return fail(ErrorKind::NotFound,
                fmt::format("Collection `{}` not found in persisted data.", name));
  };
  // The name reaches the file system only when a collection could have been created with it.
  if (!collection::is_valid_collection_name(name)) return not_persisted();
  if (!state.data_dir) {
    return fail(ErrorKind::NotFound,
                fmt::format("No persisted collection data found for `{}`.", name));
  }
  const fs::path& dir = *state.data_dir;

  std::error_code ec;
  const fs::path index_dir = dir / "indexes" / name;
  if (fs::is_directory(fs::symlink_status(index_dir, ec)) && memory_limit_bytes != 0) {
    if (auto refused = memory_limit_refusal(memory_limit_bytes,
                                            collection::resident_memory_bytes().value_or(0),
                                            directory_bytes(index_dir) * 4)) {
      return fail(ErrorKind::ServiceUnavailable, std::move(*refused));
    }
  }

  const fs::path list_path = dir / "collections.json";
  if (!fs::exists(fs::symlink_status(list_path, ec))) {
    return fail(ErrorKind::NotFound,
                fmt::format("No persisted collection data found for `{}`.", name));
  }
  std::string text;
  {
    std::ifstream in(list_path, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    if (!in || in.bad()) {
      return fail(ErrorKind::Internal,
                  fmt::format("Failed to read collections.json: {}", std::strerror(errno)));
    }
    text = std::move(buffer).str();
  }
  auto entries = parse_collection_list(text);
  if (!entries) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to parse collections.json: {}", entries.error().message));
  }
  auto found = std::find_if(entries->begin(), entries->end(),
                            [&](const auto& e) { return e.schema.name == name; });
  if (found == entries->end()) return not_persisted();

  found->schema.prepare();
  auto schema = std::make_shared<const schema::Schema>(std::move(found->schema));
  const auto started = std::chrono::steady_clock::now();
  std::optional<index::IndexBundle> bundle;
  try {
    auto loaded = persistence::load_index_bundle(dir.string(), name, schema);
    if (!loaded) {
      return fail(ErrorKind::Internal,
                  fmt::format("Failed to load index for `{}`: {}", name, loaded.error().message));
    }
    if (*loaded) bundle = std::move(**loaded);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to load index for `{}`: {}", name, e.what()));
  }
  std::uint64_t docs = 0;
  if (bundle) {
    docs = bundle->doc_count;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    log::info(kTarget, "Restored index bundle from disk (resume)",
              {{"collection", name},
               {"docs", docs},
               {"segments", std::uint64_t{bundle->segments.size()}},
               {"load_ms", static_cast<std::uint64_t>(ms)}});
  }

  auto c = std::make_shared<collection::Collection>(schema, dir, nullptr, found->created_at,
                                                    found->life);
  if (bundle) c->store_bundle(std::move(*bundle));
  if (schema->persistence_enabled && schema->index_mode == schema::IndexMode::Realtime) {
    auto recovered =
        persistence::recover_overlay(dir, name, schema->fields, state.overlay_flush_interval_ms);
    if (!recovered) {
      log::warn(kTarget, "Failed to recover overlay",
                {{"collection", name}, {"error", recovered.error().message}});
      // Writes the store cannot keep are refused rather than acknowledged (as at start-up).
      c->set_overlay_flush(
          std::make_shared<collection::UnavailableOverlaySink>("Failed to recover overlay store"));
    } else {
      auto& contents = recovered->contents;
      const std::uint64_t n_docs = contents.docs.size();
      const std::uint64_t n_tombs = contents.tombstones.size();
      // Replayed before the sink is set: the store already holds these operations.
      for (auto& d : contents.docs) (void)c->overlay_upsert(std::move(d));
      for (auto& id : contents.tombstones) (void)c->overlay_delete(std::move(id));
      c->set_overlay_flush(make_overlay_store_sink(std::move(recovered->flush)));
      if (n_docs > 0 || n_tombs > 0) {
        log::info(kTarget, "Recovered overlay (resume)",
                  {{"collection", name}, {"docs", n_docs}, {"tombstones", n_tombs}});
      }
    }
  }
  {
    std::lock_guard file(state.file_mutex);
    state.registry->insert(c);
    std::erase_if(state.kept_entries, [&](const auto& e) { return e.schema.name == name; });
    if (auto st = save_collections_locked(state); !st) {
      log::error(kTarget, fmt::format("Failed to update collections.json after resume: {}",
                                      st.error().message));
    }
  }
  log::info(kTarget, "Collection resumed", {{"collection", name}, {"docs", docs}});

  return docs;
}

}  // namespace halvex::services
