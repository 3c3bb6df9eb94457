// The route-action table and the allow checks.
#include "auth/authorization.hpp"

#include <exception>
#include <regex>
#include <vector>

#include "common/clock.hpp"

namespace halvex::auth {

namespace {

// std::regex matches recursively: bound the subject so a long name cannot exhaust the stack.
constexpr std::size_t kMaxPatternSubject = 1024;

// Drops every leading slash, then cuts at each remaining one. Inner and trailing empty segments
// are kept: "/keys" gives {"keys"} but "/keys/" gives {"keys", ""}. An empty path still gives one
// empty segment. The views point into the caller's path and must not outlive it.
std::vector<std::string_view> split_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

RouteAction act(std::string_view action) { return RouteAction{std::string(action), std::nullopt}; }
RouteAction act(std::string_view action, std::string_view collection) {
  return RouteAction{std::string(action), std::string(collection)};
}

// Methods of the create / get / delete triple on a named resource.
std::optional<RouteAction> crud(std::string_view method, std::string_view family,
                                std::string_view create_method) {
  std::string base(family);
  if (method == create_method) return act(base + ":create");
  if (method == "GET") return act(base + ":get");
  if (method == "DELETE") return act(base + ":delete");
  return std::nullopt;
}

// The segment count picks the case first, so the indexes into s stay in range in each branch.
// nullopt is not a refusal: route_to_action turns it into "*".
std::optional<RouteAction> lookup(std::string_view m, const std::vector<std::string_view>& s) {
  switch (s.size()) {
    case 1: {
      std::string_view a = s[0];
      // Tested ahead of the method check below, so it holds for any method. The path names no
      // collection, so none is returned.
      if (a == "multi_search") return act("documents:search");
      if (a == "keys" && m == "POST") return act("keys:create");
      if (a == "collections" && m == "POST") return act("collections:create");
      // Only list routes follow, so the POST routes have to be matched above this exit.
      if (m != "GET") return std::nullopt;
      if (a == "keys" || a == "aliases" || a == "presets" || a == "stopwords" ||
          a == "collections" || a == "synonym_sets") {
        return act(std::string(a) + ":list");
      }
      return std::nullopt;
    }
    case 2: {
      std::string_view a = s[0];
      // The agent endpoint needs a valid key only; each operation is checked inside.
      if (a == "api" && s[1] == "mcp") return act("");
      // The empty create method equals neither GET nor DELETE, so crud can only give keys:get or
      // keys:delete here.
      if (a == "keys" && (m == "GET" || m == "DELETE")) return crud(m, "keys", "");
      if (a == "aliases" || a == "presets" || a == "stopwords" || a == "synonym_sets") {
        return crud(m, a, "PUT");
      }
      if (a == "stemming" && s[1] == "dictionaries" && m == "GET") return act("stemming:list");
      if (a == "collections") {
        if (m == "GET") return act("collections:get", s[1]);
        if (m == "PATCH") return act("collections:update", s[1]);
        if (m == "DELETE") return act("collections:delete", s[1]);
      }
      return std::nullopt;
    }
    case 3: {
      if (s[0] == "stemming" && s[1] == "dictionaries") {
        if (m == "POST" && s[2] == "import") return act("stemming:create");
        if (m == "GET") return act("stemming:get");
        return std::nullopt;
      }
      if (s[0] == "synonym_sets" && s[2] == "items") return act("synonym_sets:get");
      // Only PATCH is listed. Another method on this path gives nullopt and ends in
      // route_to_action as "*" with s[1] as the collection.
      if (s[0] == "collections" && s[2] == "documents" && m == "PATCH") {
        return act("documents:update", s[1]);
      }
      return std::nullopt;
    }
    case 4: {
      // A single item takes the rights of its set's family: PUT /synonym_sets/s/items/i needs
      // synonym_sets:create.
      if (s[0] == "synonym_sets" && s[2] == "items") return crud(m, "synonym_sets", "PUT");
      if (s[0] == "collections" && s[2] == "documents") {
        if (s[3] == "search") return act("documents:search", s[1]);
        if (s[3] == "import") return act("documents:import", s[1]);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

RouteAction route_to_action(std::string_view method, std::string_view path) {
  const auto segments = split_segments(path);
  // A path that lookup does not know ends below as "*", which key_allows_action grants only to a
  // key that lists "*". A route left out of the table is therefore restricted, not open.
  if (auto found = lookup(method, segments)) return std::move(*found);
  // Every other path under a collection needs "*", and the collection is checked too.
  if (segments.size() >= 2 && segments[0] == "collections") return act("*", segments[1]);
  return act("*");
}

// There is no prefix matching: an entry "documents:*" equals only that same text. An empty list
// allows nothing.
bool key_allows_action(std::span<const std::string> actions, std::string_view action) {
  for (const std::string& a : actions) {
    if (a == "*" || a == action) return true;
  }
  return false;
}

bool key_allows_collection(std::span<const std::string> collections, std::string_view collection) {
  for (const std::string& entry : collections) {
    if (entry == "*" || entry == collection) return true;
    // Only ".*" marks a pattern, so the dot in "logs.2024" is literal. An overlong name skips just
    // the regex: equality was tested above, and a later entry can still match.
    if (entry.find(".*") == std::string::npos || collection.size() > kMaxPatternSubject) continue;
    // Both compiling and matching can throw, so both are inside. A throw moves on to the next
    // entry and does not end the check.
    try {
      std::regex re("^" + entry + "$", std::regex::ECMAScript);
      if (std::regex_match(collection.begin(), collection.end(), re)) return true;
    } catch (const std::exception&) {
      // A pattern the dialect rejects matches nothing.
    }
  }
  return false;
}

// Patterns do not count here: an entry ".*" passes ordinary names in key_allows_collection, yet
// gives false in this function.
bool key_allows_all_collections(std::span<const std::string> collections) {
  for (const std::string& entry : collections) {
    if (entry == "*") return true;
  }
  return false;
}

bool key_is_expired(std::optional<std::uint64_t> expires_at) {
  if (!expires_at) return false;
  // The time is signed and is clamped before the cast: -1 converted directly would become 2^64 - 1
  // and expire every key that has an expiry.
  std::int64_t now = common::unix_seconds();
  // A clock before the epoch reads as the epoch.
  std::uint64_t now_u = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  return now_u >= *expires_at;
}

}  // namespace halvex::auth
