// Which answers an HTTP/2 connection may drop and make again, and which a connection may drop
// for want of room among the answers waiting for their readers: a request that calls out or may
// change something is never made twice.
#include "server/answer_cost.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/unread_answers.hpp"

namespace halvex::server {
namespace {

// The pattern is the text of the matched route, not a concrete path, so it keeps its `{name}`
// placeholders.
struct Case {
  const char* method;
  const char* pattern;  // nullptr: no route matched
  const char* query;
  RouteGroup group;
  AnswerCost expected;
};

TEST(AnswerCost, ByRouteMethodAndQuery) {
  constexpr const char* kSearch = "/collections/{name}/documents/search";
  // Parameter names are compared after percent-decoding, so `%6El_query` counts as nl_query, while
  // the value `q=vector_query` is only text. conversation=false costs nothing extra. An empty
  // vector is recognised with blanks or encoded brackets around it, and only at the start of the
  // vector_query value. The method matters as well: POST /api/mcp is reserved, but GET on the same
  // pattern is kept.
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
      // Only the query's own vector, empty, is filled by a model: brackets elsewhere are text.
      {"GET", kSearch, "q=a&query_by=title&vector_query=emb:([0.1,0.2,0.3,0.4], k:250, x:[])",
       RouteGroup::Api, AnswerCost::remade},
      {"GET", kSearch, "q=%5B%5D&query_by=title&vector_query=emb:([0.1], k:3)", RouteGroup::Api,
       AnswerCost::remade},
      {"GET", kSearch, "q=a&query_by=title&filter_by=tags:[]&vector_query=emb:(id:7)",
       RouteGroup::Api, AnswerCost::remade},
      {"GET", kSearch, "q=a&query_by=title&vector_query=emb:( [ ] , k:3)", RouteGroup::Api,
       AnswerCost::reserved},
      {"GET", kSearch, "q=a&query_by=title&vector_query=emb:%28%5B%5D%2C%20k%3A3%29",
       RouteGroup::Api, AnswerCost::reserved},
      {"POST", "/multi_search", "", RouteGroup::Api, AnswerCost::remade},
      {"POST", "/api/mcp", "", RouteGroup::Api, AnswerCost::reserved},
      {"GET", "/api/mcp", "", RouteGroup::Api, AnswerCost::kept},
      {"GET", "/api/update/download", "", RouteGroup::Update, AnswerCost::reserved},
      {"POST", "/collections/{name}/documents/import", "", RouteGroup::Api, AnswerCost::kept},
      {"DELETE", "/collections/{name}", "", RouteGroup::Api, AnswerCost::kept},
      {"POST", "/api/ai/chat", "", RouteGroup::Studio, AnswerCost::kept},
  };
  for (const Case& c : cases) {
    // Declared before the exchange, which only points to it, so the route outlives its use. For a
    // null pattern the pointer is left unset, as for a request that matched no route.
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

TEST(AnswerCost, MadeAgainForRoomOnlyWhenNothingChanges) {
  // Builds a tool call in which only the tool name varies, so the differing answers for /api/mcp
  // below can come only from the name.
  const auto call = [](const char* tool) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
           tool + R"(","arguments":{"collection":"books"}}})";
  };
  struct BodyCase {
    const char* method;
    const char* pattern;
    std::string body;
    bool made_again;
  };
  // For /api/mcp the route alone does not decide; the body is read. Search tools, the tool list
  // and a body that is not JSON may be made again, while tools that create, change or delete may
  // not. The other rows follow from method and route: the update download is refused although it
  // is a GET.
  const BodyCase cases[] = {
      {"GET", "/collections/{name}/documents/search", "", true},
      {"POST", "/multi_search", R"({"searches":[]})", true},
      {"POST", "/api/mcp", call("search"), true},
      {"POST", "/api/mcp", call("multi_search"), true},
      {"POST", "/api/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {"POST", "/api/mcp", "not json", true},
      {"POST", "/api/mcp", call("upsert_document"), false},
      {"POST", "/api/mcp", call("delete_document"), false},
      {"POST", "/api/mcp", call("delete_collection"), false},
      {"POST", "/api/mcp", call("create_collection"), false},
      {"POST", "/collections/{name}/documents/import", "{}", false},
      {"GET", "/api/update/download", "", false},
  };
  for (const BodyCase& c : cases) {
    Router::Route route;
    route.pattern = c.pattern;
    // The std::string makes this a comparison of text; two plain char pointers would compare
    // addresses.
    route.group =
        c.pattern == std::string("/api/update/download") ? RouteGroup::Update : RouteGroup::Api;
    Service::Exchange ex;
    ex.request.method = c.method;
    ex.request.body = c.body;
    ex.route = &route;
    EXPECT_EQ(answer_made_again(ex), c.made_again) << c.method << " " << c.pattern << " " << c.body;
  }
}

// The room a request that cannot be made again takes before it runs: an import's result lines
// past the floor are a stream, so however large its body it waits for no more than the floor.
TEST(AnswerCost, ReserveBeforeRunning) {
  // Taken from the running bound rather than written as a number, so the rows that use it follow a
  // change of the setting.
  const std::uint64_t half = unread_answers().key_bound();
  struct ReserveCase {
    const char* method;
    const char* pattern;
    std::uint64_t body;
    std::uint64_t expected;
  };
  // A read reserves nothing. A write reserves twice its body, but at least the floor and at most
  // the bound: 10 bytes give the floor, 1 MiB gives 2 MiB, and a body as large as the bound gives
  // the bound, not double. An import stays at the floor for all three sizes.
  const ReserveCase cases[] = {
      {"GET", "/collections/{name}/documents/search", 1 << 20, 0},
      {"POST", "/collections/{name}/documents", 10, AnswerFloor::kBytes},
      {"POST", "/collections/{name}/documents", 1 << 20, 2u << 20},
      {"POST", "/collections/{name}/documents", half, half},
      {"POST", "/collections/{name}/documents/import", 10, AnswerFloor::kBytes},
      {"POST", "/collections/{name}/documents/import", 1 << 20, AnswerFloor::kBytes},
      {"POST", "/collections/{name}/documents/import", half, AnswerFloor::kBytes},
  };
  for (const ReserveCase& c : cases) {
    Router::Route route;
    route.pattern = c.pattern;
    Service::Exchange ex;
    ex.request.method = c.method;
    // Filler that is not JSON is enough, because the reserve is worked out from the size of the
    // body before the request runs.
    ex.request.body.assign(c.body, 'x');
    ex.route = &route;
    EXPECT_EQ(Service::answer_reserve(ex), c.expected)
        << c.method << " " << c.pattern << " " << c.body;
  }
}

}  // namespace
}  // namespace halvex::server
