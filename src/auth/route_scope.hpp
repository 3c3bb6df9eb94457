// What a route touches, declared beside it in the route table: named collections, or state
// that no collection owns. The middleware decides from it; a route that declares nothing is
// refused for every key.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvex::auth {

struct RouteScope {
  enum class Kind : std::uint8_t {
    Undeclared,
    // Needs no key: health, metrics, the update download.
    Open,
    // The collection its {name} path segment names, checked by the middleware.
    PathCollection,
    // Collections named in its body, its query or the items it names (an alias's target, a
    // rule's collections, a key's rights): the handler checks every one of them.
    RequestCollections,
    // Server-wide state shown only as far as the key may access it (the handler filters), or
    // holding no collection's data.
    ServerRead,
    // Server-wide state that cannot be filtered by collection: needs a key for all of them.
    ServerReadAll,
    // A server-wide change: a key for all collections, without a document filter.
    ServerChange,
  };
  // Further collections a request may name in its body or query, beside those of its kind:
  // the handler checks each of them against the key (and a JOIN target the key may not
  // search is as absent). A bit set of the constants below.
  using Names = std::uint8_t;
  static constexpr Names kJoinTargets = 1;        // `$name(...)` in filters, sorts, facets, fields
  static constexpr Names kRuleCollections = 2;    // an analytics rule's source and destination
  static constexpr Names kHistoryCollection = 4;  // a conversation model's history collection

  Kind kind = Kind::Undeclared;
  // Changes a collection as a whole (drop, schema, suspend, resume, compaction, aliasing): a
  // key with a document filter may not.
  bool whole_collection = false;
  Names names = 0;

  static constexpr RouteScope open() { return {Kind::Open, false}; }
  static constexpr RouteScope path() { return {Kind::PathCollection, false}; }
  static constexpr RouteScope path_whole() { return {Kind::PathCollection, true}; }
  static constexpr RouteScope request() { return {Kind::RequestCollections, false}; }
  static constexpr RouteScope request_whole() { return {Kind::RequestCollections, true}; }
  static constexpr RouteScope server_read() { return {Kind::ServerRead, false}; }
  static constexpr RouteScope server_read_all() { return {Kind::ServerReadAll, false}; }
  static constexpr RouteScope server_change() { return {Kind::ServerChange, false}; }
  // This declaration, also naming the collections of `more`.
  constexpr RouteScope naming(Names more) const {
    return {kind, whole_collection, static_cast<Names>(names | more)};
  }

  bool operator==(const RouteScope&) const = default;
};

// "path", "path_whole", "request", ..., "undeclared": the declaration's name.
std::string_view route_scope_name(RouteScope scope);

// "join_targets", "rule_collections", "history_collection": the names of the further
// collections a declaration lists, in that order.
std::vector<std::string_view> route_scope_names(RouteScope scope);

}  // namespace halvex::auth
