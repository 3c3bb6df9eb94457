// The agent endpoint: request checks, JSON-RPC dispatch and the tools/call envelope.
#include "server/mcp/mcp_endpoint.hpp"

#include <boost/json/object.hpp>
#include <string_view>

#include "server/app_state.hpp"
#include "server/mcp/json_rpc.hpp"
#include "server/mcp/mcp_tools.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "server/service_state.hpp"
#include "server/write_dispatch.hpp"
#include "services/auto_embedding.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {
namespace {

// A header value with a byte other than tab or 0x20..0x7E counts as absent.
const std::string* usable_header(const Request& request, std::string_view name) {
  const std::string* v = request.headers.find(name);
  if (v == nullptr) return nullptr;
  for (char ch : *v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return nullptr;
  }
  return v;
}

bool origin_allowed(const Request& request, const ServerOptions* config) {
  const std::string* origin = usable_header(request, "origin");
  if (origin == nullptr) return true;
  std::string_view host = *origin;
  if (host.starts_with("http://")) {
    host.remove_prefix(7);
  } else if (host.starts_with("https://")) {
    host.remove_prefix(8);
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost" || host == "127.0.0.1") return true;
  if (config == nullptr) return true;  // no configuration: the default list "*"
  for (const std::string& entry : config->cors_origins) {
    if (entry == "*" || entry == *origin) return true;
  }
  return false;
}

bool protocol_version_supported(const Request& request) {
  const std::string* version = usable_header(request, "mcp-protocol-version");
  return version == nullptr || *version == "2025-11-25";
}

ToolResult call_tool(const McpContext& ctx, std::string_view name, const boost::json::value& args) {
  if (name == "search") return mcp_tool_search(ctx, args);
  if (name == "multi_search") return mcp_tool_multi_search(ctx, args);
  if (name == "collections") return mcp_tool_collections(ctx);
  if (name == "schema") return mcp_tool_schema(ctx, args);
  if (name == "get_document") return mcp_tool_get_document(ctx, args);
  if (name == "create_collection") return mcp_tool_create_collection(ctx, args);
  if (name == "upsert_document") return mcp_tool_upsert_document(ctx, args);
  if (name == "delete_document") return mcp_tool_delete_document(ctx, args);
  if (name == "delete_collection") return mcp_tool_delete_collection(ctx, args);
  return ToolResult::failure("Unknown tool: " + std::string(name));
}

JsonRpcResponse tools_call(const McpContext& ctx, JsonRpcRequest& rpc) {
  auto* params = rpc.params.if_object();
  const auto* name = params != nullptr ? params->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return JsonRpcResponse::failure(std::move(rpc.id), kJsonRpcInvalidParams,
                                    "Missing 'name' in tools/call params");
  }
  boost::json::value args = boost::json::object();
  if (const auto* given = params->if_contains("arguments")) args = *given;
  const ToolResult result = call_tool(ctx, std::string_view(name->get_string()), args);
  return JsonRpcResponse::success(std::move(rpc.id), tool_call_result(result));
}

// Whether the request is an upsert_document call into a collection that embeds: its write
// then waits on the embeddings endpoint.
bool upserts_embedded_document(const CollectionsState& state, const Request& request) {
  if (request.body.find("upsert_document") == std::string::npos) return false;
  auto rpc = read_json_rpc_request(request.body);
  if (!rpc || rpc->method != "tools/call") return false;
  const auto* params = rpc->params.if_object();
  const auto* name = params != nullptr ? params->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string() || name->get_string() != "upsert_document") {
    return false;
  }
  const auto* args = params->if_contains("arguments");
  const auto* obj = args != nullptr ? args->if_object() : nullptr;
  const auto* collection = obj != nullptr ? obj->if_contains("collection") : nullptr;
  return collection != nullptr && collection->is_string() &&
         services::collection_embeds(state, std::string_view(collection->get_string()));
}

}  // namespace

Response mcp_handle_post(const std::shared_ptr<CollectionsState>& state, AppState& app,
                         const Request& request) {
  if (!origin_allowed(request, app.config.get())) {
    return Response::text(403, "Origin not allowed");
  }
  if (!protocol_version_supported(request)) {
    return Response::text(400, "Unsupported MCP-Protocol-Version");
  }
  auto rpc = read_json_rpc_request(request.body);
  if (!rpc) {
    return JsonRpcResponse::failure(std::nullopt, kJsonRpcParseError,
                                    "Parse error: " + rpc.error().message)
        .into_response();
  }
  if (rpc->jsonrpc != "2.0") {
    return JsonRpcResponse::failure(std::move(rpc->id), kJsonRpcInvalidRequest,
                                    "Expected jsonrpc: \"2.0\"")
        .into_response();
  }
  const std::string& method = rpc->method;
  if (method.starts_with("notifications/")) return Response(202);
  if (method == "ping") {
    return JsonRpcResponse::success(std::move(rpc->id), boost::json::object()).into_response();
  }
  if (method == "initialize") return initialize_result(std::move(rpc->id)).into_response();
  if (method == "tools/list") return tools_list_result(std::move(rpc->id)).into_response();
  if (method == "tools/call") {
    const McpContext ctx{state, app, request};
    return tools_call(ctx, *rpc).into_response();
  }
  return JsonRpcResponse::failure(std::move(rpc->id), kJsonRpcMethodNotFound,
                                  "Method not found: " + method)
      .into_response();
}

void install_mcp_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  router.set_handler("POST", "/api/mcp", [state](AppState& app, Request& request) {
    // No I/O worker waits on an embeddings endpoint: such an upsert answers from the provider
    // pool.
    if (upserts_embedded_document(*state, request)) {
      return answer_off_worker(
          request, [state, &app](Request& r) { return mcp_handle_post(state, app, r); });
    }
    return mcp_handle_post(state, app, request);
  });
  // No event stream is offered and there is no session to end.
  router.set_handler("GET", "/api/mcp", [](AppState&, Request&) { return Response(405); });
  router.set_handler("DELETE", "/api/mcp", [](AppState&, Request&) { return Response(405); });
  router.set_body_limit("/api/mcp", kMcpMaxBodyBytes);
}

}  // namespace halvex::server
