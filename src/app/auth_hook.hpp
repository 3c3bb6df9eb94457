// The HTTP server's authentication slot, filled by the API-key middleware over the key
// registry.
#pragma once

#include <memory>

#include "auth/key_registry.hpp"
#include "server/service.hpp"

namespace halvex::app {

// Admits or refuses each API request; an admitted request carries its auth::ResolvedKey as
// an extension (none for the paths that need no key). A refusal answers {"message": ...}
// with 401 or 403.
server::AuthHook make_auth_hook(std::shared_ptr<const auth::KeyRegistry> keys);

}  // namespace halvex::app
