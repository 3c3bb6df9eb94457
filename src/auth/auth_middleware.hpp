// API-key authentication: which key a request presents, whether it may do what it asks,
// and the ResolvedKey handed to the handlers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/persisted_key.hpp"
#include "auth/route_scope.hpp"
#include "auth/scoped_key.hpp"

namespace halvex::auth {

class KeyRegistry;

// The key that admitted a request. Plain and Scoped hold a copy of the stored record (for
// Scoped, the parent); handlers must never show `key.value`.
struct ResolvedKey {
  enum class Kind : std::uint8_t { Bootstrap, Plain, Scoped };
  Kind kind = Kind::Bootstrap;
  PersistedKey key;
  ScopedKeyParams scoped;  // Scoped only

  static ResolvedKey bootstrap() { return {}; }
  static ResolvedKey plain(PersistedKey key) { return {Kind::Plain, std::move(key), {}}; }
  static ResolvedKey scoped_key(PersistedKey parent, ScopedKeyParams params) {
    return {Kind::Scoped, std::move(parent), std::move(params)};
  }
  // The restrictions of a scoped key, else nullptr.
  const ScopedKeyParams* scoped_params() const { return kind == Kind::Scoped ? &scoped : nullptr; }
};

// What the middleware needs of a request.
struct AuthRequest {
  std::string_view method;
  std::string_view path;                    // without the query; "/" when empty
  const std::string* header_key = nullptr;  // first x-typesense-api-key value, if any
  std::string_view query;                   // after '?', raw
  std::string_view peer;                    // "1.2.3.4:80", "[::1]:80"
  RouteScope scope = RouteScope::path();    // the matched route's declaration
};

// A refused request: 401 or 403 and the message of the body {"message": ...}.
struct AuthDenial {
  int status = 401;
  std::string message;
  bool operator==(const AuthDenial&) const = default;
};

// The key a request presents: the header when present (unusable when it holds a byte other
// than tab or 32..126, and then the query is not consulted), else the first query piece
// "x-typesense-api-key=..." taken raw. nullopt: no key.
std::optional<std::string_view> presented_key(const std::string* header_value,
                                              std::string_view query);

// True for the paths that need no key: "/health", "/health/ready", "/metrics".
bool is_exempt_path(std::string_view path);

// Decides one request. A route that declares no scope is refused for every key (403). After
// the action and path-collection checks, a server-wide route of kind ServerReadAll or
// ServerChange needs a key whose collections are all ("*"), and a key with a document filter
// may make no server-wide and no whole-collection change (403 "API key is not allowed to
// access this resource."). An admitted request gets its ResolvedKey (none for exempt paths);
// a refused one its denial, with a WARN event (target "halvex::auth::middleware") whose
// key prefix shows at most four characters. Reads the registry only.
std::expected<std::optional<ResolvedKey>, AuthDenial> auth_middleware(const KeyRegistry& registry,
                                                                      const AuthRequest& request);

}  // namespace halvex::auth
