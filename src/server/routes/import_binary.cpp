// The binary document import's route: the memory limit, the collection and the key's right
// to replace a whole index are checked here, the import is `services/import_binary`'s.
#include "server/routes/import_binary.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "index/memory_sampler.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/collections.hpp"
#include "server/write_dispatch.hpp"
#include "services/import_binary.hpp"
#include "services/import_memory.hpp"

namespace halvex::server {

namespace {


std::string answer_json(bool compressed, double elapsed_ms, std::uint32_t n) {
  common::JsonWriter w;
  w.begin_object();
  w.member_bool("compressed", compressed);
  w.member_f64("elapsed_ms", std::round(elapsed_ms * 10.0) / 10.0);
  w.member_u64("num_imported", n);
  w.member_bool("success", true);
  w.end_object();
  return w.take();
}

}  // namespace

Response import_binary_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                               Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  const std::string& body = request.body;

  if (app.memory_limit_bytes != 0) {
    if (auto refused = services::memory_limit_refusal(
            app.memory_limit_bytes, index::resident_memory_bytes().value_or(0),
            services::saturating_mul(body.size(), 2))) {
      return ApiError(ApiError::ServiceUnavailable, std::move(*refused)).into_response();
    }
  }
  const auto started = std::chrono::steady_clock::now();

  // The build lock orders the lookup with creations, drops and replacements of the name; the
  // decode and build run under the collection's write lock alone (taken by the import),
  // where a drop or schema change of this collection waits and nothing else does.
  std::shared_ptr<collection::Collection> c;
  {
    std::lock_guard build_lock(app.collection_build_lock);
    auto resolved = resolve_collection_name(*state, request, *name);
    if (!resolved) return resolved.error();
    c = state->registry->get(*resolved);
  }
  if (!c) return collection_not_found(*name);
  // A batch import replaces the whole index: not for a key with a document filter.
  if (!c->is_realtime()) {
    if (auto refused = refuse_joined_write(*state, request, c->name(), *c->schema())) {
      return std::move(*refused);
    }
    if (auto refused = refuse_whole_collection_change(request)) return std::move(*refused);
  }
  auto done = services::import_binary(state, request.extension<auth::ResolvedKey>(), std::move(c),
                                      *name, body, started, app.config->max_http_body_bytes);
  if (!done) return ApiError::from(done.error()).into_response();
  return Response::json(answer_json(done->compressed, done->elapsed_ms, done->imported));
}

void install_import_binary_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  for (const char* method : {"POST", "PUT"}) {
    router.set_handler(method, "/collections/{name}/documents/import-binary",
                       [state](AppState& app, Request& request) {
                         return answer_as_write(*state, request, [state, &app](Request& r) {
                           return import_binary_handler(state, app, r);
                         });
                       });
  }
}

}  // namespace halvex::server
