// PATCH and DELETE /collections/{name}, POST /collections/{name}/documents/compact, and the
// registration of every lifecycle, by-filter and export route.
#include "server/routes/collection_lifecycle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "builder/build_timing.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection_checks.hpp"
#include "collection/collection_registry.hpp"
#include "collection/memory.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "observability/metrics.hpp"
#include "persistence/overlay_store.hpp"
#include "schema/schema_reader.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/answer_later.hpp"
#include "server/routes/collections.hpp"
#include "services/collection_lifecycle.hpp"
#include "services/collections_file.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::server {
namespace {

constexpr const char* kTarget = "halvex::server::routes";
// How long a drop's clean-up waits for the overlay flush task to write what it holds.

Response bad_request(std::string message) {
  return ApiError(ApiError::BadRequest, std::move(message)).into_response();
}

struct SchemaUpdateRequest {
  std::vector<schema::FieldDef> fields;
  std::optional<boost::json::value> metadata;
  std::optional<std::vector<std::string>> synonym_sets;
  std::optional<std::vector<std::string>> curation_sets;
};

const common::RecordShape& schema_update_shape() {
  static const common::RecordShape shape(
      "SchemaUpdateRequest", {{"fields"}, {"metadata"}, {"synonym_sets"}, {"curation_sets"}});
  return shape;
}

Result<SchemaUpdateRequest> read_schema_update_request(std::string_view body) {
  SchemaUpdateRequest out;
  auto st = common::read_json_text(body, common::kRequestText, [&](common::JsonCursor& c) {
    return c.read_record_object(schema_update_shape(), [&](common::JsonCursor& m, std::size_t i) {
      switch (i) {
        case 0:
          return m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
            schema::FieldDef f;
            if (auto r = schema::read_field_def(e, f); !r) return r;
            out.fields.push_back(std::move(f));
            return {};
          });
        case 1:
          return m.read_opt_json_value(out.metadata);
        case 2:
          return m.read_opt_string_list(out.synonym_sets);
        default:
          return m.read_opt_string_list(out.curation_sets);
      }
    });
  });
  if (!st) return fail(st.error());
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

Response update_collection_handler(const std::shared_ptr<CollectionsState>& state,
                                   Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  if (auto refusal = check_json_content_type(request)) return *refusal;
  auto body = read_schema_update_request(request.body);
  if (!body) return json_body_refusal(body.error());
  if (body->fields.empty() && !body->metadata && !body->synonym_sets && !body->curation_sets) {
    return bad_request(
        "PATCH body must contain `fields`, `metadata`, `synonym_sets`, or `curation_sets`.");
  }
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();

  // collections.json takes the new schema before the swap: when it cannot be written the
  // collection stays as it was.
  std::optional<Error> unsaved;
  auto write_schema = [&](const schema::Schema& next) -> Status {
    std::lock_guard file(state->file_mutex);
    auto st = services::save_collections_locked(*state,
                                                [&](std::vector<schema::PersistedCollection>& all) {
                                                  for (auto& e : all) {
                                                    if (e.schema.name == next.name) e.schema = next;
                                                  }
                                                });
    if (!st) unsaved = st.error();
    return st;
  };
  auto changed = [&] {
    // The write lock keeps the document endpoints out until the replacement is registered;
    // they then find it under the name.
    std::lock_guard write(state->write_lock(*resolved));
    return state->registry->update_schema(*resolved, body->fields, std::move(body->metadata),
                                          std::move(body->synonym_sets),
                                          std::move(body->curation_sets), write_schema);
  }();
  if (!changed) {
    if (unsaved) {
      return ApiError(ApiError::Internal, unsaved->message).into_response();
    }
    return from_collection_error(changed.error()).into_response();
  }
  // Again after the swap: a rewrite by another change between the two writes listed the old
  // schema.
  (void)services::save_collections(*state);
  services::schedule_persist(state, changed->collection, std::move(changed->purge_after_save));
  return write_collection_description(collection_summary(*changed->collection));
}

std::expected<schema::CollectionSummary, DropRefusal> drop_live_collection(
    const std::shared_ptr<CollectionsState>& state, AppState& app,
    std::unique_lock<BuildLock>& build, const std::string& resolved) {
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
    auto st = services::save_collections_locked(
        *state, [&](std::vector<schema::PersistedCollection>& all) {
          std::erase_if(all, [&](const auto& e) { return e.schema.name == resolved; });
        });
    if (!st) return std::unexpected(DropRefusal{DropRefusal::Unsaved, {}, std::move(st.error())});
    removed = state->registry->remove(resolved);
  }

  // The job owns the build lock from here and releases it from its own thread when done.
  build.release();
  BuildLock* lock = &app.collection_build_lock;
  state->run_blocking([state, cname = resolved, removed = std::move(removed), lock]() mutable {
    struct Release {
      BuildLock* lock;
      ~Release() { lock->unlock(); }
    } release{lock};
    remove_collection_leftovers(*state, cname, std::move(removed));
  });
  log::info(kTarget, "Collection deleted", {{"collection", resolved}});
  return summary;
}

Response drop_collection_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                 Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  std::unique_lock build(app.collection_build_lock);
  if (!state->allow_drop_collection) {
    return ApiError(ApiError::Forbidden,
                    "Collection deletion is disabled on this server. Enable it via "
                    "`allow_drop_collection = true` in halvex.toml, "
                    "HALVEX_ALLOW_DROP_COLLECTION=true, or the --allow-drop-collection flag.")
        .into_response();
  }
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto dropped = drop_live_collection(state, app, build, *resolved);
  if (!dropped) {
    const DropRefusal& refusal = dropped.error();
    switch (refusal.kind) {
      case DropRefusal::HasAliases:
        return bad_request(fmt::format(
            "Cannot delete collection `{}`: it has active aliases: {}. Delete the aliases first.",
            *resolved, join_names(refusal.aliases)));
      case DropRefusal::NotFound:
        return from_collection_error(collection::CollectionError::not_found(*resolved))
            .into_response();
      case DropRefusal::Unsaved:
        return ApiError(ApiError::Internal, refusal.unsaved.message).into_response();
    }
  }
  return write_collection_description(*dropped);
}

Response compact_documents_handler(const std::shared_ptr<CollectionsState>& state,
                                   Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);
  if (!c->is_realtime()) {
    return bad_request(fmt::format("Collection `{}` is not in realtime mode.", *name));
  }

  return answer_from_blocking_pool(
      *state,
      [state, c, cname = *resolved] {
        hold_job_for_tests("compaction");
        collection::CompactionResult result = c->compact_overlay();
        const std::uint64_t ms = result.compact_ms.value_or(0);
        if (state->metrics) {
          state->metrics->compaction_total->get_or_create({cname}).inc();
          state->metrics->compaction_duration_seconds->get_or_create({cname}).observe(
              static_cast<double>(ms) / 1000.0);
        }
        // The folded ids leave the overlay store once the new index is saved, so a restart
        // does not replay them.
        services::schedule_persist(state, c, std::move(result.purged_ids));
        builder::purge_allocator_caches();

        common::JsonWriter w;
        w.begin_object();
        w.member_u64("compact_ms", ms);
        w.member_u64("docs_compacted", result.docs_compacted);
        w.member_bool("ok", true);
        w.member_u64("total_docs", result.total_docs);
        w.end_object();
        return Response::json(w.take());
      },
      [](std::string_view what) {
        return ApiError(ApiError::Internal, fmt::format("Compaction task failed: {}", what))
            .into_response();
      });
}

void install_lifecycle_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  router.set_handler("PATCH", "/collections/{name}", [state](AppState&, Request& request) {
    return update_collection_handler(state, request);
  });
  router.set_handler("DELETE", "/collections/{name}", [state](AppState& app, Request& request) {
    return drop_collection_handler(state, app, request);
  });
  router.set_handler("POST", "/collections/{name}/suspend",
                     [state](AppState& app, Request& request) {
                       return suspend_collection_handler(state, app, request);
                     });
  router.set_handler("POST", "/collections/{name}/resume",
                     [state](AppState& app, Request& request) {
                       return resume_collection_handler(state, app, request);
                     });
  router.set_handler(
      "POST", "/collections/{name}/documents/compact",
      [state](AppState&, Request& request) { return compact_documents_handler(state, request); });
  router.set_handler("PATCH", "/collections/{name}/documents",
                     [state](AppState&, Request& request) {
                       return update_documents_by_filter_handler(state, request);
                     });
  router.set_handler("DELETE", "/collections/{name}/documents",
                     [state](AppState&, Request& request) {
                       return delete_documents_by_filter_handler(state, request);
                     });
  router.set_handler(
      "GET", "/collections/{name}/documents/export",
      [state](AppState&, Request& request) { return export_documents_handler(state, request); });
}

}  // namespace halvex::server
