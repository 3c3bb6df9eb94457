// POST /collections/{name}/documents/import: the request read, the import service called, its
// result lines answered.
#include "server/routes/import.hpp"

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"
#include "services/import.hpp"

namespace halvex::server {

Response import_documents_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                  Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto action_param = params.text("action");
  if (!action_param) return action_param.error();
  auto return_id_param = params.boolean("return_id");
  if (!return_id_param) return return_id_param.error();
  auto return_doc_param = params.boolean("return_doc");
  if (!return_doc_param) return return_doc_param.error();
  auto embed_batch = params.u64("remote_embedding_batch_size");
  if (!embed_batch) return embed_batch.error();
  if (auto p = params.u64("batch_size"); !p) return p.error();
  if (auto p = params.text("dirty_values"); !p) return p.error();
  auto body = text_body(request);
  if (!body) return body.error();

  const std::string action_text = action_param->value_or("upsert");
  // Held until the import has answered: imports side by side share one admission.
  auto admitted = services::admit_json_import(app.memory_limit_bytes, body->size());
  if (!admitted) return ApiError::from(admitted.error()).into_response();
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);

  services::JsonImportOptions options;
  // Only create and update test whether an id is stored; any other text writes as upsert.
  options.action =
      services::parse_import_action(action_text).value_or(services::ImportAction::Upsert);
  options.action_text = action_text;
  options.return_id = return_id_param->value_or(false);
  options.return_doc = return_doc_param->value_or(false);
  options.embedding_batch_size = *embed_batch;
  options.memory_limit_bytes = app.memory_limit_bytes;
  auto imported =
      services::import_json_lines(state, request.extension<auth::ResolvedKey>(), spawn_provider_job,
                                  std::move(c), *name, options, std::move(request.body));
  if (!imported) return ApiError::from(imported.error()).into_response();
  return Response::text(200, std::move(imported->results));
}

}  // namespace halvex::server
