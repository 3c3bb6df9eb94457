// The override endpoints: nothing is looked up, stored or logged.
#include "server/routes/overrides.hpp"

#include <fmt/format.h>

#include "server/api_error.hpp"
#include "server/extract.hpp"

namespace halvex::server {
namespace {

Response override_not_found(const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto id = path_param(request, "id");
  if (!id) return id.error();
  return ApiError(ApiError::NotFound, fmt::format("Override `{}` not found.", *id)).into_response();
}

}  // namespace

Response list_overrides_handler(const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  return Response::json("{\"overrides\":[]}");
}

Response get_override_handler(const Request& request) { return override_not_found(request); }

Response delete_override_handler(const Request& request) { return override_not_found(request); }

Response upsert_override_handler(const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto id = path_param(request, "id");
  if (!id) return id.error();
  return ApiError(ApiError::BadRequest, "Overrides are not supported.").into_response();
}

void install_override_routes(Router& router) {
  using Fn = Response (*)(const Request&);
  auto bind = [](Fn fn) -> Handler {
    return [fn](AppState&, Request& request) { return fn(request); };
  };
  router.set_handler("GET", "/collections/{name}/overrides", bind(list_overrides_handler));
  router.set_handler("GET", "/collections/{name}/overrides/{id}", bind(get_override_handler));
  router.set_handler("PUT", "/collections/{name}/overrides/{id}", bind(upsert_override_handler));
  router.set_handler("DELETE", "/collections/{name}/overrides/{id}", bind(delete_override_handler));
}

}  // namespace halvex::server
