// Path router and the API route table.
#include "server/router.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "server/api_error.hpp"

namespace halvex::server {

namespace {

// Turns a method and a path into a handler, its scope and the path's parameters, and builds the
// table of API routes. Patterns and request paths go through the same splitter, so match can
// compare them segment by segment; it then looks for the method among the winning route's
// registrations. api_router fills the table with 501 placeholders, and route families later swap
// in their handlers through set_handler. A Match points into the router's own vectors, so routes
// must not be added or merged while one is in use.
std::vector<std::string> split_path(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}
  std::vector<std::string> out;
  // One leading slash goes and no more: "//a" keeps an empty first segment, and "" splits just
  // like "/", into one empty segment.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    // The piece after the last slash is added before the loop ends, so "/keys/" gives {"keys",""}
    // and does not match "/keys".
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The size check comes first so that front() and back() are not called on an empty string, and so
// that a lone brace stays literal. The braces must enclose the whole segment: "v{id}" is a
// literal.
bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// Lists the methods in registration order, joined by a bare comma. As match serves HEAD from a GET
// handler, HEAD is listed after GET unless it has a registration of its own: GET and DELETE give
// "GET,HEAD,DELETE".
std::string Router::Match::allow() const {
  std::string out;
  bool has_get = false, has_head = false;
  // A separate first pass, because a HEAD registration may come after the GET.
  for (const auto& [m, h, scope] : route->methods) {
    has_get |= m == "GET";
    has_head |= m == "HEAD";
  }
  for (const auto& [m, h, scope] : route->methods) {
    if (!out.empty()) out += ",";
    out += m;
    if (m == "GET" && !has_head) out += ",HEAD";
  }
  (void)has_get;
  return out;
}

// Patterns are compared as text. A known one gains a method and keeps the group it was first added
// with; a new one is split here once, so match need not split it for each request.
void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 RouteGroup group, auth::RouteScope scope) {
  for (Route& r : routes_) {
    if (r.pattern == pattern) {
      r.methods.push_back({std::string(method), std::move(handler), scope});
      return;
    }
  }
  Route r;
  r.pattern = std::string(pattern);
  r.segments = split_path(pattern);
  r.methods.push_back({std::string(method), std::move(handler), scope});
  r.group = group;
  routes_.push_back(std::move(r));
}

// Changes the handler alone, so the scope declared at registration stays in force. The pattern
// must be spelled as registered, parameter names included: "/aliases/{id}" does not find
// "/aliases/{name}".
bool Router::set_handler(std::string_view method, std::string_view pattern, Handler handler) {
  for (Route& r : routes_) {
    if (r.pattern != pattern) continue;
    for (auto& [m, h, scope] : r.methods) {
      if (m == method) {
        h = std::move(handler);
        return true;
      }
    }
  }
  return false;
}

// The limit belongs to the pattern and so covers all its methods. The new value replaces the old
// one without being compared to it.
bool Router::set_body_limit(std::string_view pattern, std::uint64_t bytes) {
  for (Route& r : routes_) {
    if (r.pattern != pattern) continue;
    r.body_limit = bytes;
    return true;
  }
  return false;
}

// Patterns are not joined: one that both routers have stays two routes, and since match keeps the
// earlier route on a tie, this router's own wins.
void Router::merge(Router other) {
  for (Route& r : other.routes_) routes_.push_back(std::move(r));
}

// Touches the routes present now. Routes merged later bring their own group, so a part is tagged
// before it is merged, not after.
void Router::set_group(RouteGroup group) {
  for (Route& r : routes_) r.group = group;
}

// Counts methods, not patterns: GET, PATCH and DELETE on "/collections/{name}" are three.
std::size_t Router::registration_count() const {
  std::size_t n = 0;
  for (const Route& r : routes_) n += r.methods.size();
  return n;
}

// Chooses the route by path first and looks at the method afterwards. A method that the winning
// route lacks therefore gives a Match with a null handler, not a second try with another route.
std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  std::vector<std::string> segs = split_path(path);
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    // Equal lengths also let one index walk both lists in the loops below.
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      // A parameter takes any segment but an empty one, so "/keys/" does not match "/keys/{id}".
      // Literals are compared byte for byte, case included.
      ok = is_param(r.segments[i]) ? !segs[i].empty() : r.segments[i] == segs[i];
    }
    if (!ok) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    // Literal segments win over parameters, earliest position first.
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // The first position where just one of the two is literal decides, and the break keeps later
      // positions from overturning it. For "/collections/books/documents/search" the patterns
      // ending in "search" and "{id}" first differ at index 3, so "search" wins in either
      // registration order.
      bool a = !is_param(r.segments[i]), b = !is_param(best->segments[i]);
      if (a != b) {
        if (a) best = &r;
        break;
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  Match m;
  m.route = best;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = best->segments[i];
    // The braces are cut off the name: "{id}" against "42" adds ("id", "42").
    if (is_param(s)) m.params.emplace_back(s.substr(1, s.size() - 2), segs[i]);
  }
  std::string_view want = method == "HEAD" ? std::string_view("HEAD") : method;
  for (const Registration& r : best->methods) {
    if (r.method == want) {
      m.handler = &r.handler;
      m.scope = r.scope;
    }
  }
  // Reached when the route has no HEAD of its own. The GET's scope is taken along with its
  // handler, so HEAD falls under the same declaration.
  if (m.handler == nullptr && method == "HEAD") {
    for (const Registration& r : best->methods) {
      if (r.method == "GET") {
        m.handler = &r.handler;
        m.scope = r.scope;
      }
    }
  }
  return m;
}

std::string route_table_lines(const Router& router) {
  std::string out;
  for (const Router::Route& route : router.routes()) {
    for (const Router::Registration& r : route.methods) {
      // A fresh writer per registration makes each line a complete JSON object.
      common::JsonWriter w;
      w.begin_object();
      w.member_string("method", r.method);
      w.member_string("pattern", route.pattern);
      w.member_string("scope", auth::route_scope_name(r.scope));
      w.key("names");
      w.begin_array();
      for (std::string_view n : auth::route_scope_names(r.scope)) w.string(n);
      w.end_array();
      w.end_object();
      out += w.take();
      out += '\n';
    }
  }
  return out;
}

// The message is built once and captured by value, so the handler does not depend on the
// arguments' lifetime.
Handler not_implemented_handler(std::string method, std::string pattern) {
  std::string message = fmt::format("Not implemented: {} {}", method, pattern);
  return [message](AppState&, Request&) { return message_response(501, message); };
}

// Adds the whole table before it installs the /health handler, since set_handler needs an existing
// registration. A new endpoint likewise needs a row here before its family can install a handler.
Router api_router() {
  using S = auth::RouteScope;
  // Flags for naming(), joined with | where a route needs two, as document search does.
  constexpr S::Names kJoins = S::kJoinTargets;
  constexpr S::Names kRules = S::kRuleCollections;
  constexpr S::Names kHistory = S::kHistoryCollection;
  struct Entry {
    const char* method;
    const char* pattern;
    auth::RouteScope scope;
  };
  // Row order does not decide between a literal and a parameter, since match ranks those by
  // position. Rows that share a pattern become one route with several methods.
  static constexpr Entry kTable[] = {
      {"GET", "/health", S::open()},
      {"GET", "/health/ready", S::open()},
      {"GET", "/metrics", S::open()},
      {"GET", "/admin/stats", S::server_read()},
      {"GET", "/stats.json", S::server_read()},
      {"GET", "/debug", S::server_read()},
      {"GET", "/debug/malloc", S::server_read()},
      {"POST", "/collections", S::request_whole()},
      {"GET", "/collections", S::server_read()},
      {"GET", "/collections/{name}", S::path()},
      {"PATCH", "/collections/{name}", S::path_whole()},
      {"DELETE", "/collections/{name}", S::path_whole()},
      {"GET", "/collections/{name}/documents/search", S::path().naming(kJoins | kHistory)},
      {"POST", "/collections/{name}/documents/import", S::path()},
      {"GET", "/collections/{name}/documents/export", S::path()},
      {"POST", "/collections/{name}/documents/import-binary", S::path()},
      {"PUT", "/collections/{name}/documents/import-binary", S::path()},
      {"POST", "/collections/{name}/documents/compact", S::path_whole()},
      {"POST", "/collections/{name}/suspend", S::path_whole()},
      {"POST", "/collections/{name}/resume", S::path_whole()},
      {"POST", "/collections/{name}/documents", S::path()},
      {"PATCH", "/collections/{name}/documents", S::path()},
      {"DELETE", "/collections/{name}/documents", S::path()},
      {"GET", "/collections/{name}/documents/{id}", S::path()},
      {"PATCH", "/collections/{name}/documents/{id}", S::path()},
      {"DELETE", "/collections/{name}/documents/{id}", S::path()},
      {"POST", "/multi_search", S::request().naming(kJoins)},
      {"GET", "/aliases", S::server_read()},
      {"PUT", "/aliases/{name}", S::request_whole()},
      {"GET", "/aliases/{name}", S::request()},
      {"DELETE", "/aliases/{name}", S::request_whole()},
      {"GET", "/synonym_sets", S::server_read_all()},
      {"PUT", "/synonym_sets/{name}", S::server_change()},
      {"GET", "/synonym_sets/{name}", S::server_read_all()},
      {"DELETE", "/synonym_sets/{name}", S::server_change()},
      {"GET", "/synonym_sets/{name}/items", S::server_read_all()},
      {"PUT", "/synonym_sets/{name}/items/{id}", S::server_change()},
      {"GET", "/synonym_sets/{name}/items/{id}", S::server_read_all()},
      {"DELETE", "/synonym_sets/{name}/items/{id}", S::server_change()},
      {"POST", "/conversations/models", S::server_change().naming(kHistory)},
      {"GET", "/conversations/models", S::server_read_all()},
      {"GET", "/conversations/models/{id}", S::server_read_all()},
      {"PUT", "/conversations/models/{id}", S::server_change().naming(kHistory)},
      {"DELETE", "/conversations/models/{id}", S::server_change()},
      {"POST", "/nl_search_models", S::server_change()},
      {"GET", "/nl_search_models", S::server_read_all()},
      {"GET", "/nl_search_models/{id}", S::server_read_all()},
      {"PUT", "/nl_search_models/{id}", S::server_change()},
      {"DELETE", "/nl_search_models/{id}", S::server_change()},
      {"POST", "/analytics/rules", S::request_whole().naming(kRules)},
      {"GET", "/analytics/rules", S::server_read().naming(kRules)},
      {"PUT", "/analytics/rules/{name}", S::request_whole().naming(kRules)},
      {"GET", "/analytics/rules/{name}", S::request().naming(kRules)},
      {"DELETE", "/analytics/rules/{name}", S::request_whole().naming(kRules)},
      {"POST", "/analytics/events", S::request().naming(kRules)},
      {"GET", "/analytics/events", S::server_read()},
      {"POST", "/analytics/flush", S::request_whole().naming(kRules)},
      {"GET", "/analytics/status", S::server_read_all()},
      {"GET", "/curation_sets", S::server_read_all()},
      {"PUT", "/curation_sets/{name}", S::server_change()},
      {"GET", "/curation_sets/{name}", S::server_read_all()},
      {"DELETE", "/curation_sets/{name}", S::server_change()},
      {"GET", "/curation_sets/{name}/items", S::server_read_all()},
      {"PUT", "/curation_sets/{name}/items/{id}", S::server_change()},
      {"GET", "/curation_sets/{name}/items/{id}", S::server_read_all()},
      {"DELETE", "/curation_sets/{name}/items/{id}", S::server_change()},
      {"GET", "/presets", S::server_read_all()},
      {"PUT", "/presets/{id}", S::server_change()},
      {"GET", "/presets/{id}", S::server_read_all()},
      {"DELETE", "/presets/{id}", S::server_change()},
      {"GET", "/stopwords", S::server_read_all()},
      {"PUT", "/stopwords/{id}", S::server_change()},
      {"GET", "/stopwords/{id}", S::server_read_all()},
      {"DELETE", "/stopwords/{id}", S::server_change()},
      {"GET", "/stemming/dictionaries", S::server_read_all()},
      {"POST", "/stemming/dictionaries/import", S::server_change()},
      {"GET", "/stemming/dictionaries/{id}", S::server_read_all()},
      {"POST", "/operations/snapshot", S::server_change()},
      {"POST", "/operations/db/compact", S::server_change()},
      {"POST", "/operations/cache/clear", S::server_change()},
      {"GET", "/operations/schema_changes", S::server_read()},
      {"GET", "/metrics.json", S::server_read()},
      {"POST", "/config", S::server_change()},
      {"POST", "/keys", S::request()},
      {"GET", "/keys", S::server_read()},
      {"GET", "/keys/{id}", S::request()},
      {"DELETE", "/keys/{id}", S::request()},
      {"GET", "/collections/{name}/overrides", S::path()},
      {"GET", "/collections/{name}/overrides/{id}", S::path()},
      {"PUT", "/collections/{name}/overrides/{id}", S::path_whole()},
      {"DELETE", "/collections/{name}/overrides/{id}", S::path_whole()},
      {"POST", "/api/mcp", S::request().naming(kJoins)},
      {"GET", "/api/mcp", S::request()},
      {"DELETE", "/api/mcp", S::request()},
  };
  Router router;
  // Each placeholder carries its own row's text: GET /presets answers "Not implemented: GET
  // /presets" until its handler is set.
  for (const auto& [method, pattern, scope] : kTable) {
    router.add(method, pattern, not_implemented_handler(method, pattern), RouteGroup::Api, scope);
  }
  router.set_handler("GET", "/health",
                     [](AppState&, Request&) { return Response::json("{\"ok\":true}"); });
  return router;
}

}  // namespace halvex::server
