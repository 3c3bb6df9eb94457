// The /keys endpoints and the authentication hook.
#include "server/routes/keys.hpp"

#include <fmt/format.h>

#include "auth/auth_middleware.hpp"
#include "auth/collection_access.hpp"
#include "auth/key_registry.hpp"
#include "auth/persisted_key.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"

namespace halvex::server {

namespace {

// The unsigned 64-bit {id}: decimal digits with an optional leading "+".
std::expected<std::uint64_t, Response> key_id(const Request& request) {
  auto text = path_param(request, "id");
  if (!text) return std::unexpected(text.error());
  std::string_view digits = *text;
  // One sign at most is dropped: "+7" reads as 7, "++7" stops at the second sign, and a lone "+"
  // leaves no digits and is refused as empty.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    // The overflow test comes before the multiplication, since unsigned arithmetic would wrap
    // silently. With value 1844674407370955161, a next digit of 5 passes and gives exactly
    // UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok) {
    return std::unexpected(
        reject(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u64`", *text)));
  }
  return value;
}

Response key_not_found(std::uint64_t id) {
  return ApiError(ApiError::NotFound, fmt::format("Key `{}` not found.", id)).into_response();
}

Response key_not_permitted() {
  return ApiError(ApiError::Forbidden, "API key is not allowed to access this resource.")
      .into_response();
}

}  // namespace

Response create_key_handler(auth::KeyRegistry& keys, const Request& request) {
  // The content type, the body and the caller's rights are checked in this order, and the registry
  // is touched only when all three pass.
  if (auto refusal = check_json_content_type(request)) return *refusal;
  auto body = auth::read_create_key_request(request.body);
  if (!body) return json_body_refusal(body.error());
  // A key hands out no more than its own rights.
  if (auto denial = auth::authorize_key_creation(request.extension<auth::ResolvedKey>(), *body)) {
    return message_response(denial->status, denial->message);
  }
  auto created = keys.create(*body);
  if (!created) return ApiError(ApiError::Internal, created.error().message).into_response();
  return Response::json(auth::created_key_json(*created));
}

// A key sees and deletes only keys whose rights are within its own: the keys it could have
// created.
Response list_keys_handler(auth::KeyRegistry& keys, const Request& request) {
  auto all = keys.all_keys();
  const auto* caller = request.extension<auth::ResolvedKey>();
  // Keys beyond the caller's rights are dropped from the local list without a trace in the answer.
  // The caller pointer is null when the hook attached no key, and is handed on as it is.
  std::erase_if(all,
                [&](const auth::PersistedKey& k) { return !auth::key_within_rights(caller, k); });
  return Response::json(auth::key_list_json(all));
}

Response get_key_handler(auth::KeyRegistry& keys, const Request& request) {
  auto id = key_id(request);
  if (!id) return id.error();
  auto key = keys.get_by_id(*id);
  // The rights check needs the stored key, so an unknown id answers 404 first and 403 is left for
  // a key that exists.
  if (!key) return key_not_found(*id);
  if (!auth::key_within_rights(request.extension<auth::ResolvedKey>(), *key)) {
    return key_not_permitted();
  }
  return Response::json(auth::key_view_json(*key));
}

Response delete_key_handler(auth::KeyRegistry& keys, const Request& request) {
  auto id = key_id(request);
  if (!id) return id.error();
  // A key that is not found passes this check on purpose: the removal below then returns false,
  // which becomes the 404.
  if (auto key = keys.get_by_id(*id);
      key && !auth::key_within_rights(request.extension<auth::ResolvedKey>(), *key)) {
    return key_not_permitted();
  }
  // Three outcomes: an error is a 500, false means no such key, true means it was removed.
  auto removed = keys.remove(*id);
  if (!removed) return ApiError(ApiError::Internal, removed.error().message).into_response();
  if (!*removed) return key_not_found(*id);
  return Response::json(fmt::format("{{\"id\":{}}}", *id));
}

void install_key_routes(Router& router, std::shared_ptr<auth::KeyRegistry> keys) {
  // The returned handler holds its own copy of the shared pointer, so the registry lives as long
  // as the routes do. The outer capture by reference is used only during this call.
  auto bind = [&](Response (*handler)(auth::KeyRegistry&, const Request&)) -> Handler {
    return [keys, handler](AppState&, Request& request) { return handler(*keys, request); };
  };
  router.set_handler("POST", "/keys", bind(create_key_handler));
  router.set_handler("GET", "/keys", bind(list_keys_handler));
  router.set_handler("GET", "/keys/{id}", bind(get_key_handler));
  router.set_handler("DELETE", "/keys/{id}", bind(delete_key_handler));
}

AuthHook make_auth_hook(std::shared_ptr<const auth::KeyRegistry> keys) {
  return [keys = std::move(keys)](AppState&, Request& request,
                                  auth::RouteScope scope) -> std::optional<Response> {
    if (!request.peer) return message_response(500, "Missing client address");
    const std::string peer = request.peer->to_string();
    auto decision =
        auth::auth_middleware(*keys, auth::AuthRequest{request.method, request.path,
                                                       request.headers.find("x-typesense-api-key"),
                                                       request.query, peer, scope});
    // The outer layer of the decision is admitted or refused, the inner one whether a key came
    // with it. A request admitted without a key gets no extension, and the handlers then read a
    // null caller.
    if (!decision) return message_response(decision.error().status, decision.error().message);
    if (*decision) request.set_extension(std::move(**decision));
    return std::nullopt;
  };
}

}  // namespace halvex::server
