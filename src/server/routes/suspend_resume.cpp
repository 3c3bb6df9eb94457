// POST /collections/{name}/suspend and /collections/{name}/resume: the name resolved and
// checked against the key, the work done by services/suspend_resume, the answer written.
#include "services/suspend_resume.hpp"

#include <mutex>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/routes/collections.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::server {

Response suspend_collection_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                    Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  // Held from before the resolution, so no alias moves between it and the suspend.
  std::unique_lock build(app.collection_build_lock);
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto docs = services::suspend_collection(*state, build, *resolved);
  if (!docs) {
    // Not live: named as the path spells it.
    if (docs.error().kind == ErrorKind::NotFound) return collection_not_found(*name);
    return ApiError::from(docs.error()).into_response();
  }

  common::JsonWriter w;
  w.begin_object();
  w.member_string("collection", *resolved);
  w.member_u64("docs", *docs);
  w.member_string("message",
                  "Collection suspended. Index persisted to disk. Use POST "
                  "/collections/{name}/resume to reload.");
  w.member_bool("ok", true);
  w.end_object();
  return Response::json(w.take());
}

Response resume_collection_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                   Request& request) {
  auto path_name = path_param(request, "name");
  if (!path_name) return path_name.error();
  const std::string& name = *path_name;
  // Resume works on the name as requested; the resolution runs for its access decision only.
  if (auto resolved = resolve_collection_name(*state, request, name); !resolved) {
    return resolved.error();
  }
  auto docs =
      services::resume_collection(*state, app.collection_build_lock, app.memory_limit_bytes, name);
  if (!docs) return ApiError::from(docs.error()).into_response();
  // An overlay the resume left large folds itself now: past its limit every write would be
  // refused until the scheduler's next pass, which may be half an hour away.
  if (auto c = state->registry->get(name)) {
    services::compact_when_large(state, c, c->current_overlay()->doc_count());
  }

  common::JsonWriter w;
  w.begin_object();
  w.member_string("collection", name);
  w.member_u64("docs", *docs);
  w.member_bool("ok", true);
  w.end_object();
  return Response::json(w.take());
}

}  // namespace halvex::server
