// The override endpoints: nothing is looked up, stored or logged beyond the key's check.
#include "server/routes/overrides.hpp"

#include <fmt/format.h>

#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"

namespace halvex::server {
namespace {

// The path's collection checked against the key through its alias, as every collection
// route checks it; nullopt when the key may touch it.
std::optional<Response> refused_name(const CollectionsState& state, const Request& request) {
  // A name that cannot be read from the path is refused before any key check.
  auto name = path_param(request, "name");
  if (!name) return std::move(name.error());
  // Only the outcome counts: the resolved name is dropped, as no handler here goes on to open the
  // collection.
  if (auto resolved = resolve_collection_name(state, request, *name); !resolved) {
    return std::move(resolved.error());
  }
  return std::nullopt;
}

// GET and DELETE share this answer. The collection is checked first, so a key that may not touch
// it gets that refusal and not the override's 404. Past the check, each readable id is answered as
// not found.
Response override_not_found(const CollectionsState& state, const Request& request) {
  if (auto refused = refused_name(state, request)) return std::move(*refused);
  auto id = path_param(request, "id");
  if (!id) return id.error();
  return ApiError(ApiError::NotFound, fmt::format("Override `{}` not found.", *id)).into_response();
}

}  // namespace

Response list_overrides_handler(const CollectionsState& state, const Request& request) {
  // The list is always empty, but a refused collection must still answer with its refusal.
  if (auto refused = refused_name(state, request)) return std::move(*refused);
  return Response::json("{\"overrides\":[]}");
}

Response get_override_handler(const CollectionsState& state, const Request& request) {
  return override_not_found(state, request);
}

Response delete_override_handler(const CollectionsState& state, const Request& request) {
  return override_not_found(state, request);
}

Response upsert_override_handler(const CollectionsState& state, const Request& request) {
  // The checks run in the same order as for GET and DELETE, then the request is refused without
  // its body being read.
  if (auto refused = refused_name(state, request)) return std::move(*refused);
  auto id = path_param(request, "id");
  if (!id) return id.error();
  return ApiError(ApiError::BadRequest, "Overrides are not supported.").into_response();
}

void install_override_routes(Router& router, std::shared_ptr<const CollectionsState> state) {
  using Fn = Response (*)(const CollectionsState&, const Request&);
  // `bind` borrows `state` only during installation; each handler it returns copies the shared
  // pointer, and so keeps the state alive after this function has returned.
  auto bind = [&state](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("GET", "/collections/{name}/overrides", bind(list_overrides_handler));
  router.set_handler("GET", "/collections/{name}/overrides/{id}", bind(get_override_handler));
  router.set_handler("PUT", "/collections/{name}/overrides/{id}", bind(upsert_override_handler));
  router.set_handler("DELETE", "/collections/{name}/overrides/{id}", bind(delete_override_handler));
}

}  // namespace halvex::server
