// PATCH and DELETE /collections/{name}, POST /collections/{name}/documents/compact, and the
// registration of every lifecycle, by-filter and export route.
#include "server/routes/collection_lifecycle.hpp"

#include <fmt/format.h>

#include "auth/collection_access.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "schema/schema_reader.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/answer_later.hpp"
#include "server/routes/collections.hpp"
#include "server/write_dispatch.hpp"
#include "services/collection_lifecycle.hpp"

namespace halvex::server {
namespace {

// Handlers here change, drop or compact one collection, and the installer at the end binds them
// and their sibling handlers to routes. Each handler takes the name from the path, has
// resolve_collection_name check the key and follow aliases, and hands the resolved target on.
// Refusals from the services come back as typed errors and are turned into HTTP answers here.
// Changes to a collection are registered through answer_as_write, while compaction sends its own
// job to the blocking pool.
Response bad_request(std::string message) {
  return ApiError(ApiError::BadRequest, std::move(message)).into_response();
}

// The position of a name in this list is the index that read_schema_update_request switches on:
// `fields` is 0, `metadata` 1, `synonym_sets` 2, and `curation_sets` falls to the default case.
// Reorder or extend the list only together with that switch.
const common::RecordShape& schema_update_shape() {
  static const common::RecordShape shape(
      "SchemaUpdateRequest", {{"fields"}, {"metadata"}, {"synonym_sets"}, {"curation_sets"}});
  return shape;
}

Result<services::SchemaChangeRequest> read_schema_update_request(std::string_view body) {
  services::SchemaChangeRequest out;
  auto st = common::read_json_text(body, common::kRequestText, [&](common::JsonCursor& c) {
    return c.read_record_object(schema_update_shape(), [&](common::JsonCursor& m, std::size_t i) {
      switch (i) {
        case 0:
          return m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
            schema::FieldDef f;
            // The first field definition that does not read ends the array with its error. Fields
            // already appended to `out` are then discarded, because the function returns the error
            // instead of `out`.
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

}  // namespace

Response update_collection_handler(const std::shared_ptr<CollectionsState>& state,
                                   Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  if (auto refusal = check_json_content_type(request)) return *refusal;
  auto body = read_schema_update_request(request.body);
  if (!body) return json_body_refusal(body.error());
  // An empty `fields` array counts as not given, so a body of {"fields":[]} alone is refused with
  // 400.
  if (body->fields.empty() && !body->metadata && !body->synonym_sets && !body->curation_sets) {
    return bad_request(
        "PATCH body must contain `fields`, `metadata`, `synonym_sets`, or `curation_sets`.");
  }
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  // The sets to check come from the new field definitions as well as from the two set lists, and
  // the check must pass before anything is changed.
  if (auto refused = refuse_unreadable_sets(
          request, sets_attached_by(body->fields, body->synonym_sets, body->curation_sets))) {
    return std::move(*refused);
  }

  // A refusal for a rule's filter quotes its error only to a key that may read the rule.
  body->may_read_curation_sets =
      auth::may_use_sets(request.extension<auth::ResolvedKey>(), {.curation_sets = true});
  // The body is moved away here, so the flag above has to be set first and nothing after this call
  // may read the body.
  auto changed = services::change_collection_schema(state, *resolved, std::move(*body));
  if (!changed) {
    // An Unsaved refusal carries its own message and answers 500; other kinds carry a collection
    // error, from which from_collection_error derives the answer.
    if (changed.error().kind == services::SchemaChangeRefusal::Unsaved) {
      return ApiError(ApiError::Internal, changed.error().unsaved.message).into_response();
    }
    return from_collection_error(changed.error().error).into_response();
  }
  return write_collection_description(*changed);
}

Response drop_collection_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                 Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  // The lock is taken before the name is resolved, and the lock object itself is passed on, so
  // drop_live_collection is entered with it already held.
  std::unique_lock build(app.collection_build_lock);
  // Tested before the name is resolved: with deletion disabled, an unknown collection gets this
  // same 403 rather than a 404.
  if (!state->allow_drop_collection) {
    return ApiError(ApiError::Forbidden,
                    "Collection deletion is disabled on this server. Enable it via "
                    "`allow_drop_collection = true` in halvex.toml, "
                    "HALVEX_ALLOW_DROP_COLLECTION=true, or the --allow-drop-collection flag.")
        .into_response();
  }
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto dropped = services::drop_live_collection(state, build, *resolved);
  if (!dropped) {
    using services::DropRefusal;
    const DropRefusal& refusal = dropped.error();
    // The kind decides which member of the refusal is used: `aliases` for HasAliases, `unsaved`
    // for Unsaved. Messages name the resolved target, so a DELETE sent to an alias is answered
    // about the collection behind it.
    switch (refusal.kind) {
      case DropRefusal::HasAliases:
        return bad_request(fmt::format(
            "Cannot delete collection `{}`: it has active aliases: {}. Delete the aliases first.",
            *resolved, fmt::join(refusal.aliases, ", ")));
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
  // Here and in the realtime check the client is answered with the name it sent, which may be an
  // alias, while the lookup used the resolved one.
  if (!c) return collection_not_found(*name);
  if (!c->is_realtime()) {
    return bad_request(fmt::format("Collection `{}` is not in realtime mode.", *name));
  }

  // The checks above answer directly; only the compaction is deferred. The job may run after this
  // handler has returned, so it captures by value and must not refer to `request`, `name` or
  // `resolved`.
  return answer_from_blocking_pool(
      *state,
      [state, c, cname = *resolved] {
        hold_job_for_tests("compaction");
        auto compacted = services::compact_on_request(state, c, cname);
        // A refusal returned by the service is converted from its own error, whereas the failure
        // lambda below answers 500 for a job that throws.
        if (!compacted) return ApiError::from(compacted.error()).into_response();
        const services::CompactionDone& done = *compacted;
        // Members are written in alphabetical order; a new one should go in its sorted place.
        common::JsonWriter w;
        w.begin_object();
        w.member_u64("compact_ms", done.compact_ms);
        w.member_u64("docs_compacted", done.docs_compacted);
        w.member_bool("ok", true);
        w.member_u64("total_docs", done.total_docs);
        w.end_object();
        return Response::json(w.take());
      },
      [](std::string_view what) {
        return ApiError(ApiError::Internal, fmt::format("Compaction task failed: {}", what))
            .into_response();
      });
}

void install_lifecycle_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  // Every change runs off the I/O workers, in its collection's write queue.
  const auto write = [&](const char* method, const char* pattern, auto handler) {
    router.set_handler(method, pattern, [state, handler](AppState& app, Request& request) {
      return answer_as_write(*state, request,
                             [state, &app, handler](Request& r) { return handler(app, r); });
    });
  };
  write("PATCH", "/collections/{name}",
        [state](AppState&, Request& r) { return update_collection_handler(state, r); });
  write("DELETE", "/collections/{name}",
        [state](AppState& app, Request& r) { return drop_collection_handler(state, app, r); });
  write("POST", "/collections/{name}/suspend",
        [state](AppState& app, Request& r) { return suspend_collection_handler(state, app, r); });
  write("POST", "/collections/{name}/resume",
        [state](AppState& app, Request& r) { return resume_collection_handler(state, app, r); });
  // Registered without the write wrapper, because compact_documents_handler moves its long part to
  // the blocking pool itself.
  router.set_handler(
      "POST", "/collections/{name}/documents/compact",
      [state](AppState&, Request& request) { return compact_documents_handler(state, request); });
  write("PATCH", "/collections/{name}/documents",
        [state](AppState&, Request& r) { return update_documents_by_filter_handler(state, r); });
  write("DELETE", "/collections/{name}/documents",
        [state](AppState&, Request& r) { return delete_documents_by_filter_handler(state, r); });
  router.set_handler(
      "GET", "/collections/{name}/documents/export",
      [state](AppState&, Request& request) { return export_documents_handler(state, request); });
}

}  // namespace halvex::server
