// Document creation, read, update and delete by id.
#include "server/routes/documents.hpp"

#include <fmt/format.h>

#include <string>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "server/answer_room.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"
#include "services/documents.hpp"
#include "services/key_projection.hpp"

namespace halvex::server {
namespace {

// Creates, reads, updates and deletes single documents. Each handler resolves the collection name,
// fetches the collection from the registry and leaves the work to the services, passing the
// request's key along. Documents are cut down to what the key may see before they are sent, also
// after a write. Lookups use the resolved name, while messages and the write services get the name
// as the path spells it.
Response document_not_found(std::string_view id) {
  return ApiError(ApiError::NotFound, fmt::format("Document `{}` not found.", id)).into_response();
}

Response error_response(const Error& error) { return ApiError::from(error).into_response(); }

std::string compact(const boost::json::value& v) {
  common::JsonWriter w;
  w.value(v);
  return w.take();
}

// The collection and document id of a /collections/{name}/documents/{id} path: `name` as the
// path spells it (for messages), `collection` after alias resolution (for the lookup).
struct DocumentPath {
  std::string name;
  std::string collection;
  std::string id;
};

std::expected<DocumentPath, Response> document_path(const CollectionsState& state,
                                                    const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto id = path_param(request, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Resolves while `*name` is still intact; it is moved only in the return below.
  auto resolved = resolve_collection_name(state, request, *name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return DocumentPath{std::move(*name), std::move(*resolved), std::move(*id)};
}

}  // namespace

Response create_document_handler(const std::shared_ptr<CollectionsState>& state, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto action_text = params.text("action");
  if (!action_text) return action_text.error();
  // Read only to refuse a parameter given twice; its value is not used.
  if (auto dirty = params.text("dirty_values"); !dirty) return dirty.error();
  // The body is read before the action is checked, so a request with both wrong is answered for
  // its body.
  auto body = json_value_body(request);
  if (!body) return body.error();
  // A missing action means "create". An empty one, as in "action=", is not missing and goes to the
  // parser as it is.
  const std::string action_name = action_text->value_or("create");
  const auto action = services::parse_import_action(action_name);
  if (!action) {
    return ApiError(ApiError::BadRequest,
                    fmt::format("Invalid action `{}`. Must be one of: create, upsert, update, "
                                "emplace.",
                                action_name))
        .into_response();
  }
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);
  const auto* key = request.extension<auth::ResolvedKey>();
  // Taken before `c` is moved into the write, because the projection afterwards still needs it.
  const auto schema = c->schema();
  auto written =
      services::write_document(state, key, spawn_provider_job, std::move(c), *name, *body, *action);
  if (!written) return error_response(written.error());
  // The document was written in full; only the copy in the answer is reduced for the key.
  services::project_document_for_key(key, *schema, written->document);
  // 201 when the write made a new document, 200 when it changed one that was there, as an upsert
  // can do.
  return Response::json(compact(written->document), written->created ? 201 : 200);
}

Response get_document_handler(const AppState& app, CollectionsState& state, Request& request) {
  auto path = document_path(state, request);
  if (!path) return path.error();
  auto c = state.registry->get(path->collection);
  if (!c) return collection_not_found(path->name);
  auto stored =
      services::visible_document(state, *c, request.extension<auth::ResolvedKey>(), path->id);
  // The outer result is a failed read and keeps its own status; an empty inner one means there is
  // no document to show and becomes a 404.
  if (!stored) return error_response(stored.error());
  if (!*stored) return document_not_found(path->id);
  // The JSON and the text count before they are made; the stored copy goes before the text.
  const auto room = document_answer_room(app, request, **stored);
  if (!room) return no_answer_room_response();
  boost::json::value shown =
      services::document_for_key(request.extension<auth::ResolvedKey>(), **stored, *c->schema());
  // `shown` is a value of its own, so it survives this; nothing below may read `stored`.
  stored->reset();
  return Response::json(compact(shown));
}

Response update_document_handler(const std::shared_ptr<CollectionsState>& state, Request& request) {
  auto path = document_path(*state, request);
  if (!path) return path.error();
  // Read before the registry lookup, so a malformed body is refused even when the collection is
  // missing.
  auto body = json_value_body(request);
  if (!body) return body.error();
  auto c = state->registry->get(path->collection);
  if (!c) return collection_not_found(path->name);
  const auto* key = request.extension<auth::ResolvedKey>();
  // Kept for the projection, as `c` is moved into the update on the next line.
  const auto schema = c->schema();
  auto updated = services::update_document(state, key, std::move(c), path->name, path->id, *body);
  if (!updated) return error_response(updated.error());
  services::project_document_for_key(key, *schema, *updated);
  return Response::json(compact(*updated));
}

Response delete_document_handler(const std::shared_ptr<CollectionsState>& state, Request& request) {
  auto path = document_path(*state, request);
  if (!path) return path.error();
  // Refers into `path`, which must stay unmoved to the end of the handler because the answer
  // quotes the id.
  const std::string& id = path->id;
  auto c = state->registry->get(path->collection);
  if (!c) return collection_not_found(path->name);
  auto deleted = services::delete_document_by_id(state, request.extension<auth::ResolvedKey>(),
                                                 std::move(c), path->name, id);
  if (!deleted) return error_response(deleted.error());
  // The call itself succeeded but removed nothing, which is a 404 and not an error of the service.
  if (!*deleted) return document_not_found(id);
  common::JsonWriter w;
  w.begin_object();
  w.member_string("id", id);
  w.end_object();
  return Response::json(w.take());
}

}  // namespace halvex::server
