// Path router and the API route table.
#include "server/router.hpp"

#include <fmt/format.h>

#include "server/api_error.hpp"

namespace halvex::server {

namespace {

std::vector<std::string> split_path(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::string Router::Match::allow() const {
  std::string out;
  bool has_get = false, has_head = false;
  for (const auto& [m, h] : route->methods) {
    has_get |= m == "GET";
    has_head |= m == "HEAD";
  }
  for (const auto& [m, h] : route->methods) {
    if (!out.empty()) out += ",";
    out += m;
    if (m == "GET" && !has_head) out += ",HEAD";
  }
  (void)has_get;
  return out;
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 RouteGroup group) {
  for (Route& r : routes_) {
    if (r.pattern == pattern) {
      r.methods.emplace_back(std::string(method), std::move(handler));
      return;
    }
  }
  Route r;
  r.pattern = std::string(pattern);
  r.segments = split_path(pattern);
  r.methods.emplace_back(std::string(method), std::move(handler));
  r.group = group;
  routes_.push_back(std::move(r));
}

bool Router::set_handler(std::string_view method, std::string_view pattern, Handler handler) {
  for (Route& r : routes_) {
    if (r.pattern != pattern) continue;
    for (auto& [m, h] : r.methods) {
      if (m == method) {
        h = std::move(handler);
        return true;
      }
    }
  }
  return false;
}

bool Router::set_body_limit(std::string_view pattern, std::uint64_t bytes) {
  for (Route& r : routes_) {
    if (r.pattern != pattern) continue;
    r.body_limit = bytes;
    return true;
  }
  return false;
}

void Router::merge(Router other) {
  for (Route& r : other.routes_) routes_.push_back(std::move(r));
}

void Router::set_group(RouteGroup group) {
  for (Route& r : routes_) r.group = group;
}

std::size_t Router::registration_count() const {
  std::size_t n = 0;
  for (const Route& r : routes_) n += r.methods.size();
  return n;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  std::vector<std::string> segs = split_path(path);
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      ok = is_param(r.segments[i]) ? !segs[i].empty() : r.segments[i] == segs[i];
    }
    if (!ok) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    // Literal segments win over parameters, earliest position first.
    for (std::size_t i = 0; i < segs.size(); ++i) {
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
    if (is_param(s)) m.params.emplace_back(s.substr(1, s.size() - 2), segs[i]);
  }
  std::string_view want = method == "HEAD" ? std::string_view("HEAD") : method;
  for (const auto& [mm, h] : best->methods) {
    if (mm == want) m.handler = &h;
  }
  if (m.handler == nullptr && method == "HEAD") {
    for (const auto& [mm, h] : best->methods) {
      if (mm == "GET") m.handler = &h;
    }
  }
  return m;
}

Handler not_implemented_handler(std::string method, std::string pattern) {
  std::string message = fmt::format("Not implemented: {} {}", method, pattern);
  return [message](AppState&, Request&) { return message_response(501, message); };
}

Router api_router() {
  static constexpr std::pair<const char*, const char*> kTable[] = {
      {"GET", "/health"},
      {"GET", "/health/ready"},
      {"GET", "/metrics"},
      {"GET", "/admin/stats"},
      {"GET", "/stats.json"},
      {"GET", "/debug"},
      {"GET", "/debug/malloc"},
      {"POST", "/collections"},
      {"GET", "/collections"},
      {"GET", "/collections/{name}"},
      {"PATCH", "/collections/{name}"},
      {"DELETE", "/collections/{name}"},
      {"GET", "/collections/{name}/documents/search"},
      {"POST", "/collections/{name}/documents/import"},
      {"GET", "/collections/{name}/documents/export"},
      {"POST", "/collections/{name}/documents/import-binary"},
      {"PUT", "/collections/{name}/documents/import-binary"},
      {"POST", "/collections/{name}/documents/compact"},
      {"POST", "/collections/{name}/suspend"},
      {"POST", "/collections/{name}/resume"},
      {"POST", "/collections/{name}/documents"},
      {"PATCH", "/collections/{name}/documents"},
      {"DELETE", "/collections/{name}/documents"},
      {"GET", "/collections/{name}/documents/{id}"},
      {"PATCH", "/collections/{name}/documents/{id}"},
      {"DELETE", "/collections/{name}/documents/{id}"},
      {"POST", "/multi_search"},
      {"GET", "/aliases"},
      {"PUT", "/aliases/{name}"},
      {"GET", "/aliases/{name}"},
      {"DELETE", "/aliases/{name}"},
      {"GET", "/synonym_sets"},
      {"PUT", "/synonym_sets/{name}"},
      {"GET", "/synonym_sets/{name}"},
      {"DELETE", "/synonym_sets/{name}"},
      {"GET", "/synonym_sets/{name}/items"},
      {"PUT", "/synonym_sets/{name}/items/{id}"},
      {"GET", "/synonym_sets/{name}/items/{id}"},
      {"DELETE", "/synonym_sets/{name}/items/{id}"},
      {"POST", "/conversations/models"},
      {"GET", "/conversations/models"},
      {"GET", "/conversations/models/{id}"},
      {"PUT", "/conversations/models/{id}"},
      {"DELETE", "/conversations/models/{id}"},
      {"POST", "/nl_search_models"},
      {"GET", "/nl_search_models"},
      {"GET", "/nl_search_models/{id}"},
      {"PUT", "/nl_search_models/{id}"},
      {"DELETE", "/nl_search_models/{id}"},
      {"POST", "/analytics/rules"},
      {"GET", "/analytics/rules"},
      {"PUT", "/analytics/rules/{name}"},
      {"GET", "/analytics/rules/{name}"},
      {"DELETE", "/analytics/rules/{name}"},
      {"POST", "/analytics/events"},
      {"GET", "/analytics/events"},
      {"POST", "/analytics/flush"},
      {"GET", "/analytics/status"},
      {"GET", "/curation_sets"},
      {"PUT", "/curation_sets/{name}"},
      {"GET", "/curation_sets/{name}"},
      {"DELETE", "/curation_sets/{name}"},
      {"GET", "/curation_sets/{name}/items"},
      {"PUT", "/curation_sets/{name}/items/{id}"},
      {"GET", "/curation_sets/{name}/items/{id}"},
      {"DELETE", "/curation_sets/{name}/items/{id}"},
      {"GET", "/presets"},
      {"PUT", "/presets/{id}"},
      {"GET", "/presets/{id}"},
      {"DELETE", "/presets/{id}"},
      {"GET", "/stopwords"},
      {"PUT", "/stopwords/{id}"},
      {"GET", "/stopwords/{id}"},
      {"DELETE", "/stopwords/{id}"},
      {"GET", "/stemming/dictionaries"},
      {"POST", "/stemming/dictionaries/import"},
      {"GET", "/stemming/dictionaries/{id}"},
      {"POST", "/operations/snapshot"},
      {"POST", "/operations/db/compact"},
      {"POST", "/operations/cache/clear"},
      {"GET", "/operations/schema_changes"},
      {"GET", "/metrics.json"},
      {"POST", "/config"},
      {"POST", "/keys"},
      {"GET", "/keys"},
      {"GET", "/keys/{id}"},
      {"DELETE", "/keys/{id}"},
      {"GET", "/collections/{name}/overrides"},
      {"GET", "/collections/{name}/overrides/{id}"},
      {"PUT", "/collections/{name}/overrides/{id}"},
      {"DELETE", "/collections/{name}/overrides/{id}"},
      {"POST", "/api/mcp"},
      {"GET", "/api/mcp"},
      {"DELETE", "/api/mcp"},
  };
  Router router;
  for (const auto& [method, pattern] : kTable) {
    router.add(method, pattern, not_implemented_handler(method, pattern));
  }
  router.set_handler("GET", "/health",
                     [](AppState&, Request&) { return Response::json("{\"ok\":true}"); });
  return router;
}

}  // namespace halvex::server
