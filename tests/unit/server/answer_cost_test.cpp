// Which answers an HTTP/2 connection may drop and make again: a request that calls out or may
// change something is never made twice.
#include "server/answer_cost.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::server {
namespace {

struct Case {
  const char* method;
  const char* pattern;  // nullptr: no route matched
  const char* query;
  RouteGroup group;
  AnswerCost expected;
};

TEST(AnswerCost, ByRouteMethodAndQuery) {
  constexpr const char* kSearch = "/collections/{name}/documents/search";
  const Case cases[] = {
      {"GET", "/health", "", RouteGroup::Api, AnswerCost::remade},
      {"HEAD", "/collections/{name}/documents/{id}", "", RouteGroup::Api, AnswerCost::remade},
      {"GET", nullptr, "", RouteGroup::Studio, AnswerCost::remade},
      {"GET", kSearch, "q=a&query_by=title", RouteGroup::Api, AnswerCost::remade},
      {"GET", kSearch, "q=vector_query&query_by=title", RouteGroup::Api, AnswerCost::remade},
      {"GET", kSearch, "q=a&query_by=title&conversation=true&conversation_model_id=m",
       RouteGroup::Api, AnswerCost::reserved},
      {"GET", kSearch, "q=a&query_by=title&conversation=false", RouteGroup::Api,
       AnswerCost::remade},
      {"GET", kSearch, "q=a&query_by=title&nl_query=true", RouteGroup::Api, AnswerCost::reserved},
      {"GET", kSearch, "q=a&query_by=title&%6El_query=true", RouteGroup::Api, AnswerCost::reserved},
      {"GET", kSearch, "q=a&query_by=title&vector_query=v:(%5B%5D)", RouteGroup::Api,
       AnswerCost::reserved},
      {"GET", kSearch, "q=a&query_by=title&vector_query=v:([0.1,0.2])", RouteGroup::Api,
       AnswerCost::remade},
      {"POST", "/multi_search", "", RouteGroup::Api, AnswerCost::remade},
      {"POST", "/api/mcp", "", RouteGroup::Api, AnswerCost::reserved},
      {"GET", "/api/mcp", "", RouteGroup::Api, AnswerCost::kept},
      {"GET", "/api/update/download", "", RouteGroup::Update, AnswerCost::reserved},
      {"POST", "/collections/{name}/documents/import", "", RouteGroup::Api, AnswerCost::kept},
      {"DELETE", "/collections/{name}", "", RouteGroup::Api, AnswerCost::kept},
      {"POST", "/api/ai/chat", "", RouteGroup::Studio, AnswerCost::kept},
  };
  for (const Case& c : cases) {
    Router::Route route;
    route.group = c.group;
    Service::Exchange ex;
    ex.request.method = c.method;
    ex.request.query = c.query;
    if (c.pattern != nullptr) {
      route.pattern = c.pattern;
      ex.route = &route;
    }
    EXPECT_EQ(answer_cost(ex), c.expected)
        << c.method << " " << (c.pattern ? c.pattern : "(none)") << "?" << c.query;
  }
}

}  // namespace
}  // namespace halvex::server
