// Authorisation: the action a request needs, and whether a key's lists allow it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvex::auth {

// The action a route needs and, for every path under /collections/{name}, the collection name
// as written in the path (still percent-encoded, aliases unresolved).
struct RouteAction {
  // "documents:search", ..., "*" for every unlisted route; empty for a route that needs only
  // a valid key and checks each of its operations itself (/api/mcp).
  std::string action;
  std::optional<std::string> collection;
  bool operator==(const RouteAction&) const = default;
};

RouteAction route_to_action(std::string_view method, std::string_view path);

// True when an entry is "*" or equals `action` byte for byte.
bool key_allows_action(std::span<const std::string> actions, std::string_view action);

// True when an entry, in list order, is "*", equals `collection`, or contains ".*" and as a
// regular expression (ECMAScript) matches the whole name. An entry that does not compile
// matches nothing; names over 1024 bytes are only compared exactly.
bool key_allows_collection(std::span<const std::string> collections, std::string_view collection);

// True when the list holds "*": every collection, present and future.
bool key_allows_all_collections(std::span<const std::string> collections);

// True when `expires_at` is set and the current Unix second is at or past it.
bool key_is_expired(std::optional<std::uint64_t> expires_at);

}  // namespace halvex::auth
