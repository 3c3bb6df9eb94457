// The auth module's public API: stored and scoped API keys, the key registry and its file,
// and the authentication decision for a request.
#pragma once

#include "auth/auth_middleware.hpp"
#include "auth/authorization.hpp"
#include "auth/collection_access.hpp"
#include "auth/key_registry.hpp"
#include "auth/persisted_key.hpp"
#include "auth/scoped_key.hpp"
