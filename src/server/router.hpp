// Path router: literal segments and {param} segments, one handler per method.
//
// Matching picks, among the routes with as many segments as the path, the one whose literal
// segments come earliest ("/collections/{name}/documents/search" beats ".../documents/{id}").
// Paths are matched as sent: no trailing-slash redirect, no percent-decoding of segments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/route_scope.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

struct AppState;

// Handlers are plain functions: they may block (they run on a worker thread) and never see
// network types. The request's `params` hold the route's parameters, still percent-encoded.
using Handler = std::function<Response(AppState& state, Request& request)>;

// Which part of the merged router a route belongs to: only Api routes pass authentication.
enum class RouteGroup : std::uint8_t { Api, Studio, Update };

class Router {
 public:
  // One method of a route: its handler and what it touches.
  struct Registration {
    std::string method;
    Handler handler;
    auth::RouteScope scope;
  };

  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    std::vector<Registration> methods;
    RouteGroup group = RouteGroup::Api;
    // The most body bytes the route reads, below the server's own limit.
    std::uint64_t body_limit = UINT64_MAX;
  };

  struct Match {
    const Route* route = nullptr;
    const Handler* handler = nullptr;  // nullptr: the path matched but not the method
    auth::RouteScope scope;            // the matched method's declaration
    std::vector<std::pair<std::string, std::string>> params;
    // "GET, HEAD, POST": the route's methods, for a 405's Allow header.
    std::string allow() const;
  };

  // Registers `method` on `pattern` with what it touches. A GET registration also answers HEAD.
  // A registration without a scope is refused by the middleware for every key.
  void add(std::string_view method, std::string_view pattern, Handler handler,
           RouteGroup group = RouteGroup::Api, auth::RouteScope scope = {});
  // Replaces the handler of an existing registration; false when there is none.
  bool set_handler(std::string_view method, std::string_view pattern, Handler handler);
  // Lowers the body limit of the route `pattern`; false when there is no such route.
  bool set_body_limit(std::string_view pattern, std::uint64_t bytes);
  // Appends every route of `other` (registration order kept).
  void merge(Router other);
  // Puts every route into `group`.
  void set_group(RouteGroup group);

  // nullopt when no route has this path.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }
  std::size_t registration_count() const;

 private:
  std::vector<Route> routes_;
};

// One JSON line per registration: {"method":...,"pattern":...,"scope":...} in registration
// order, the scope by its declaration name ("undeclared" when none).
std::string route_table_lines(const Router& router);

// 501 {"message":"Not implemented: METHOD PATTERN"}: the placeholder of a registration until
// its family installs its handler; a route left with it answers 501.
Handler not_implemented_handler(std::string method, std::string pattern);

// The API routes: every registration of the HTTP API, in table order, each with its declared
// scope, each answering 501 until its family installs its handler; GET /health answers
// {"ok":true}.
Router api_router();

}  // namespace halvex::server
