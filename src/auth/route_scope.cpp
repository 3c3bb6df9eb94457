// Names of route declarations, as the route-table dump writes them.
#include "auth/route_scope.hpp"

namespace halvex::auth {

// Maps a route's declaration to fixed words: one for its kind, which varies with whole_collection
// for path and request kinds, and a list for its extra name bits.
std::string_view route_scope_name(RouteScope scope) {
  using Kind = RouteScope::Kind;
  switch (scope.kind) {
    case Kind::Undeclared:
      return "undeclared";
    case Kind::Open:
      return "open";
    case Kind::PathCollection:
      return scope.whole_collection ? "path_whole" : "path";
    case Kind::RequestCollections:
      return scope.whole_collection ? "request_whole" : "request";
    case Kind::ServerRead:
      return "server_read";
    case Kind::ServerReadAll:
      return "server_read_all";
    case Kind::ServerChange:
      return "server_change";
  }
  // Reached just when kind holds a value outside the enumerators.
  return "undeclared";
}

std::vector<std::string_view> route_scope_names(RouteScope scope) {
  std::vector<std::string_view> out;
  // Each bit is tested alone: names = 5 (1 + 4) gives "join_targets" and "history_collection".
  if (scope.names & RouteScope::kJoinTargets) out.push_back("join_targets");
  if (scope.names & RouteScope::kRuleCollections) out.push_back("rule_collections");
  if (scope.names & RouteScope::kHistoryCollection) out.push_back("history_collection");
  return out;
}

}  // namespace halvex::auth
