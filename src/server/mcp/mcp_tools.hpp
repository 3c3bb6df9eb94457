// The nine tools of the agent endpoint, the context they run in and the argument readers
// they share.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/http_types.hpp"
#include "server/mcp/json_rpc.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

// One tools/call: the shared state and the request, whose key every tool checks.
struct McpContext {
  std::shared_ptr<CollectionsState> state;
  AppState& app;
  const Request& request;
};

// Argument readers: none for an absent member, one of another JSON type, or arguments that are
// no object. A string may be empty (it views into `args`); a count is a non-negative integer.
std::optional<std::string_view> string_argument(const boost::json::value& args,
                                                std::string_view name);
std::optional<bool> bool_argument(const boost::json::value& args, std::string_view name);
std::optional<std::uint64_t> count_argument(const boost::json::value& args, std::string_view name);
// "Missing required '{}' argument"
ToolResult missing_argument(std::string_view name);

// The collection `name` resolved through the aliases and checked, as written and as resolved,
// against the request's key for `action`; the key's denial message otherwise.
std::expected<std::string, ToolResult> tool_collection(const McpContext& ctx, std::string_view name,
                                                       std::string_view action);
// The action an HTTP route needs, for the tool that does what the route does.
std::string route_action(std::string_view method, std::string_view path);
// The message of an endpoint's error answer ({"message": …}), or its body as it stands.
std::string response_message(const Response& response);
// The message of a service's refusal, logged as the endpoint's answer with it would be.
std::string error_message(const Error& error);

ToolResult mcp_tool_search(const McpContext& ctx, const boost::json::value& args);
ToolResult mcp_tool_multi_search(const McpContext& ctx, const boost::json::value& args);
ToolResult mcp_tool_collections(const McpContext& ctx);
ToolResult mcp_tool_schema(const McpContext& ctx, const boost::json::value& args);
ToolResult mcp_tool_get_document(const McpContext& ctx, const boost::json::value& args);
ToolResult mcp_tool_upsert_document(const McpContext& ctx, const boost::json::value& args);
ToolResult mcp_tool_delete_document(const McpContext& ctx, const boost::json::value& args);
ToolResult mcp_tool_create_collection(const McpContext& ctx, const boost::json::value& args);
ToolResult mcp_tool_delete_collection(const McpContext& ctx, const boost::json::value& args);

// The refusal the key checks of the write tool `tool` (upsert_document, delete_document,
// create_collection, delete_collection) give for `args`, if any: the same checks the tool makes
// first, run before the call waits for its turn so that a refusal answers at once.
std::optional<ToolResult> mcp_write_refusal(const McpContext& ctx, std::string_view tool,
                                            const boost::json::value& args);

}  // namespace halvex::server
