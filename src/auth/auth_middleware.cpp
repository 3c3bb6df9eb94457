// The authentication decision for one request.
#include "auth/auth_middleware.hpp"

#include "auth/authorization.hpp"
#include "auth/key_registry.hpp"
#include "common/log.hpp"

namespace halvex::auth {

namespace {

// Decides whether a request may go on, and under which key. auth_middleware() goes through its
// cases in a fixed order: undeclared route, exempt path, missing key, bootstrap key, scoped key,
// stored key; the first one that settles the request ends the decision. Scoped and stored keys
// then pass the same stages, expiry, check_access() and check_scope(), each of which can end in a
// denial. Every denial is logged before it is returned.
constexpr std::string_view kTarget = "halvex::auth::middleware";
constexpr std::string_view kQueryName = "x-typesense-api-key=";
constexpr std::string_view kResourceDenied = "API key is not allowed to access this resource.";

bool usable_header_byte(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

// Builds the denial and its log event together, for keys that were already recognised. The event
// carries only a prefix of the key, so the full value must not be put into the event or message
// text.
AuthDenial deny_checked(std::string_view event, int status, std::string message,
                        std::string_view peer, std::string_view key, const RouteAction& route) {
  log::warn(kTarget, event,
            {{"peer", peer},
             {"key_prefix", secret_prefix(key)},
             {"action", route.action},
             {"collection", route.collection ? std::string_view(*route.collection) : ""}});
  return AuthDenial{status, std::move(message)};
}

// The action and collection checks shared by scoped and stored keys.
std::optional<AuthDenial> check_access(const PersistedKey& record, const RouteAction& route,
                                       std::string_view peer, std::string_view key) {
  // A route without an action skips this test, and one without a collection in its path skips the
  // next. Wider demands are left to check_scope().
  if (!route.action.empty() && !key_allows_action(record.actions, route.action)) {
    return deny_checked("auth denied: action not permitted", 403, std::string(kResourceDenied),
                        peer, key, route);
  }
  if (route.collection && !key_allows_collection(record.collections, *route.collection)) {
    return deny_checked("auth denied: collection not permitted", 403,
                        "API key is not allowed to access this collection.", peer, key, route);
  }
  return std::nullopt;
}

// What the route's declaration asks beyond the action and its path's collection.
std::optional<AuthDenial> check_scope(const PersistedKey& record, const ScopedKeyParams* scoped,
                                      RouteScope scope, std::string_view peer, std::string_view key,
                                      const RouteAction& route) {
  using Kind = RouteScope::Kind;
  // Both kinds need a key for all collections, but only ServerChange is also refused to a key with
  // a document filter below. A filtered key whose parent covers every collection therefore passes
  // ServerReadAll here.
  const bool server_wide = scope.kind == Kind::ServerReadAll || scope.kind == Kind::ServerChange;
  if (server_wide && !key_allows_all_collections(record.collections)) {
    return deny_checked("auth denied: server-wide route needs every collection", 403,
                        std::string(kResourceDenied), peer, key, route);
  }
  // Stored keys come with a null scoped pointer, so the filter test can refuse scoped keys only.
  const bool filtered = scoped != nullptr && scoped->filter_by.has_value();
  if (filtered && (scope.kind == Kind::ServerChange || scope.whole_collection)) {
    return deny_checked("auth denied: document filter on a whole-collection change", 403,
                        std::string(kResourceDenied), peer, key, route);
  }
  return std::nullopt;
}

}  // namespace

// The result is a view into the header or the query, so the request's strings must outlive it. A
// header that is present but empty gives an empty key, not nullopt.
std::optional<std::string_view> presented_key(const std::string* header_value,
                                              std::string_view query) {
  if (header_value != nullptr) {
    for (char c : *header_value) {
      if (!usable_header_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return std::string_view(*header_value);
  }
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // For "q=a&x-typesense-api-key=abc&page=2" the first piece "q=a" does not match and is cut off
    // with its "&"; the second gives "abc". The name must match in exact case, and percent escapes
    // in the value stay as they are.
    if (piece.starts_with(kQueryName)) return piece.substr(kQueryName.size());
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool is_exempt_path(std::string_view path) {
  // Whole-path matches: "/health/" is not exempt.
  return path == "/health" || path == "/health/ready" || path == "/metrics";
}

std::expected<std::optional<ResolvedKey>, AuthDenial> auth_middleware(const KeyRegistry& registry,
                                                                      const AuthRequest& request) {
  // Tested before the exempt paths and the bootstrap key, so a route added without a declaration
  // is refused to everyone and the omission shows at once.
  if (request.scope.kind == RouteScope::Kind::Undeclared) {
    log::warn(kTarget, "auth denied: route declares no scope",
              {{"peer", request.peer}, {"path", request.path}});
    return std::unexpected(AuthDenial{403, std::string(kResourceDenied)});
  }
  // Success with an empty optional: the caller must tell an admitted request without a key from
  // one that has a ResolvedKey.
  if (is_exempt_path(request.path)) return std::optional<ResolvedKey>();

  auto presented = presented_key(request.header_key, request.query);
  if (!presented) {
    log::warn(kTarget, "auth denied: no API key", {{"peer", request.peer}, {"path", request.path}});
    return std::unexpected(AuthDenial{401, "No API key provided."});
  }
  const std::string_view key = *presented;

  // The bootstrap key skips expiry, action, collection and scope checks.
  if (registry.is_bootstrap_key(key)) return ResolvedKey::bootstrap();

  // A key that does not verify as scoped is not refused here; it falls through to the lookup by
  // value.
  if (auto scoped = verify_scoped_key(key, registry)) {
    RouteAction route = route_to_action(request.method, request.path);
    // Expiry comes before the access checks, so an expired key gets 401 even where it would also
    // lack permission. When parent and scoped key have both expired, the answer names the parent.
    if (key_is_expired(scoped->parent.expires_at)) {
      return std::unexpected(deny_checked("auth denied: parent key expired", 401,
                                          "Parent API key has expired.", request.peer, key, route));
    }
    if (key_is_expired(scoped->params.expires_at)) {
      return std::unexpected(deny_checked("auth denied: scoped key expired", 401,
                                          "Scoped API key has expired.", request.peer, key, route));
    }
    // Actions and collections are judged by the parent's record; of the scoped parameters, only
    // the expiry and the document filter count in this decision. The rest travel to the handlers
    // in the ResolvedKey.
    if (auto denial = check_access(scoped->parent, route, request.peer, key)) {
      return std::unexpected(std::move(*denial));
    }
    if (auto denial =
            check_scope(scoped->parent, &scoped->params, request.scope, request.peer, key, route)) {
      return std::unexpected(std::move(*denial));
    }
    // Moved from only now, because the checks above still read both parts.
    return ResolvedKey::scoped_key(std::move(scoped->parent), std::move(scoped->params));
  }

  auto record = registry.find_by_value(key);
  if (!record) {
    log::warn(kTarget, "auth denied: key not found",
              {{"peer", request.peer}, {"key_prefix", secret_prefix(key)}, {"path", request.path}});
    return std::unexpected(AuthDenial{401, "API key not found."});
  }
  RouteAction route = route_to_action(request.method, request.path);
  if (key_is_expired(record->expires_at)) {
    return std::unexpected(deny_checked("auth denied: key expired", 401, "API key has expired.",
                                        request.peer, key, route));
  }
  if (auto denial = check_access(*record, route, request.peer, key)) {
    return std::unexpected(std::move(*denial));
  }
  // The null pointer says that a stored key has no document filter, which leaves only the
  // all-collections test.
  if (auto denial = check_scope(*record, nullptr, request.scope, request.peer, key, route)) {
    return std::unexpected(std::move(*denial));
  }
  return ResolvedKey::plain(std::move(*record));
}

}  // namespace halvex::auth
