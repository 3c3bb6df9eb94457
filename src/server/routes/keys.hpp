// The /keys endpoints and the authentication hook over the key registry.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service.hpp"

namespace halvex::auth {
class KeyRegistry;
}

namespace halvex::server {

// POST /keys: 200 with the new key, full value included; 500 when keys.json could not be
// written (the key is then not kept).
Response create_key_handler(auth::KeyRegistry& keys, const Request& request);
// GET /keys: {"keys":[...]} without values.
Response list_keys_handler(auth::KeyRegistry& keys, const Request& request);
// GET /keys/{id}: the key without its value; 404 "Key `{id}` not found.".
Response get_key_handler(auth::KeyRegistry& keys, const Request& request);
// DELETE /keys/{id}: {"id":id}; 404 as above; 500 when keys.json could not be written (the
// key then stays).
Response delete_key_handler(auth::KeyRegistry& keys, const Request& request);

// Replaces the placeholders of the four /keys routes in `router`.
void install_key_routes(Router& router, std::shared_ptr<auth::KeyRegistry> keys);

// The authentication of API routes, for ServerRoutes::auth: admits exempt paths, refuses
// with the middleware's 401/403 {"message": ...}, and attaches the auth::ResolvedKey of an
// admitted request as a request extension. A request without a client address gets 500.
AuthHook make_auth_hook(std::shared_ptr<const auth::KeyRegistry> keys);

}  // namespace halvex::server
