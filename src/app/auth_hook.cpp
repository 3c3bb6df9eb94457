// The API-key authentication slot.
#include "app/auth_hook.hpp"

#include "auth/auth_middleware.hpp"
#include "server/api_error.hpp"

namespace halvex::app {

// Adapts the key check to the server's hook: a refusal becomes a response, and nullopt lets the
// request through. The closure shares ownership of the registry, so the keys live as long as the
// hook.
server::AuthHook make_auth_hook(std::shared_ptr<const auth::KeyRegistry> keys) {
  return [keys = std::move(keys)](server::AppState&,
                                  server::Request& request) -> std::optional<server::Response> {
    const std::string peer = request.peer ? request.peer->to_string() : std::string();
    const auth::AuthRequest req{request.method, request.path,
                                request.headers.find("x-typesense-api-key"), request.query, peer};
    auto decision = auth::auth_middleware(*keys, req);
    if (!decision)
      return server::message_response(decision.error().status, decision.error().message);
    // The outer layer separates refusal from admission; the inner one is empty when the path needs
    // no key.
    if (*decision) request.set_extension(std::move(**decision));
    return std::nullopt;
  };
}

}  // namespace halvex::app
