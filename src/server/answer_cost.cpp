// Which answers a connection may drop and make again, and which it must hold.
#include "server/answer_cost.hpp"

#include <string_view>

#include "server/mcp/mcp_endpoint.hpp"
#include "server/routes/llm_search.hpp"

namespace halvex::server {

AnswerCost answer_cost(const Service::Exchange& ex) {
  const Router::Route* route = ex.route;
  const std::string_view pattern = route != nullptr ? std::string_view(route->pattern) : "";
  const bool write = Service::is_write(ex);
  if (pattern == "/api/mcp") return write ? AnswerCost::reserved : AnswerCost::kept;
  if (pattern == "/multi_search") return AnswerCost::remade;
  if (write) return AnswerCost::kept;
  if (route != nullptr && route->group == RouteGroup::Update) return AnswerCost::reserved;
  if (pattern == "/collections/{name}/documents/search" &&
      search_query_calls_provider(ex.request.query)) {
    return AnswerCost::reserved;
  }
  return AnswerCost::remade;
}

bool answer_made_again(const Service::Exchange& ex) {
  const AnswerCost cost = answer_cost(ex);
  if (cost == AnswerCost::remade) return true;
  // A tool call that writes nothing reads, as a search does; a write is not made twice.
  return cost == AnswerCost::reserved && ex.route != nullptr && ex.route->pattern == "/api/mcp" &&
         !mcp_call_writes(ex.request.body);
}

}  // namespace halvex::server
