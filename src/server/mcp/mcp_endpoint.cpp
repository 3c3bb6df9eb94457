// The agent endpoint: request checks, JSON-RPC dispatch and the tools/call envelope.
#include "server/mcp/mcp_endpoint.hpp"

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/mcp/json_rpc.hpp"
#include "server/mcp/mcp_tools.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "server/search_run.hpp"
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

// Where a tools/call that writes runs: in the write queue of the collection it names, in the
// server-wide queue (a creation), or on the provider pool (an upsert into a collection that
// embeds: its write then waits on the embeddings endpoint first).
struct ToolWrite {
  enum class Where { Collection, ServerWide, Embedding } where;
  std::string collection;
  std::string_view tool;
  const boost::json::value* args = nullptr;  // into the request read; null when absent
};

bool is_write_tool(std::string_view tool) {
  return tool == "create_collection" || tool == "upsert_document" || tool == "delete_document" ||
         tool == "delete_collection";
}

// The name of the tool a tools/call request calls, if it names one.
std::optional<std::string_view> called_tool(const JsonRpcRequest& rpc) {
  if (rpc.jsonrpc != "2.0" || rpc.method != "tools/call") return std::nullopt;
  const auto* params = rpc.params.if_object();
  const auto* name = params != nullptr ? params->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return std::string_view(name->get_string());
}

// The write a request makes, if it is a call of a tool that takes a write lock; none for every
// other request, and for a call whose arguments name no collection (answered on the worker).
std::optional<ToolWrite> tool_write(const CollectionsState& state, const JsonRpcRequest& rpc) {
  const auto called = called_tool(rpc);
  if (!called || !is_write_tool(*called)) return std::nullopt;
  const std::string_view tool = *called;
  const auto* args = rpc.params.as_object().if_contains("arguments");
  if (tool == "create_collection") return ToolWrite{ToolWrite::Where::ServerWide, {}, tool, args};
  const auto collection = args != nullptr ? string_argument(*args, "collection") : std::nullopt;
  if (!collection) return std::nullopt;
  if (tool == "upsert_document" && services::collection_embeds(state, *collection)) {
    return ToolWrite{ToolWrite::Where::Embedding, {}, tool, args};
  }
  return ToolWrite{ToolWrite::Where::Collection, std::string(*collection), tool, args};
}

// The answer to a write call whose key the tool's checks refuse, made before the call waits:
// how long another collection's writes run tells a key nothing.
std::optional<Response> refuse_tool_write(const McpContext& ctx, JsonRpcRequest& rpc,
                                          const ToolWrite& write) {
  const boost::json::value none = boost::json::object();
  auto refusal = mcp_write_refusal(ctx, write.tool, write.args != nullptr ? *write.args : none);
  if (!refusal) return std::nullopt;
  return JsonRpcResponse::success(std::move(rpc.id), tool_call_result(*refusal)).into_response();
}

// The Origin and protocol-version checks: the refusal, if any.
std::optional<Response> refuse_request(const AppState& app, const Request& request) {
  if (!origin_allowed(request, app.config.get())) {
    return Response::text(403, "Origin not allowed");
  }
  if (!protocol_version_supported(request)) {
    return Response::text(400, "Unsupported MCP-Protocol-Version");
  }
  return std::nullopt;
}

// The answer to a request that passed the checks, read as `rpc`.
Response answer_request(const std::shared_ptr<CollectionsState>& state, AppState& app,
                        const Request& request, Result<JsonRpcRequest> rpc) {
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

}  // namespace

Response mcp_handle_post(const std::shared_ptr<CollectionsState>& state, AppState& app,
                         const Request& request) {
  if (auto refused = refuse_request(app, request)) return std::move(*refused);
  return answer_request(state, app, request, read_json_rpc_request(request.body));
}

bool mcp_call_writes(std::string_view body) {
  const auto rpc = read_json_rpc_request(body);
  if (!rpc) return false;
  const auto tool = called_tool(*rpc);
  return tool && is_write_tool(*tool);
}

void install_mcp_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  router.set_handler("POST", "/api/mcp", [state](AppState& app, Request& request) {
    // No I/O worker waits for a collection's write lock or an embeddings endpoint: a tool call
    // that writes takes its turn in the write queue as the matching HTTP write does, and answers
    // from there. The job reads the body again: while it waits it holds the body's bytes only.
    if (auto refused = refuse_request(app, request)) return std::move(*refused);
    auto rpc = read_json_rpc_request(request.body);
    const auto write = rpc ? tool_write(*state, *rpc) : std::nullopt;
    // A read (a search among them) runs as a collection search does: in place while searches
    // leave an I/O worker free, else on the request pool.
    if (!write) {
      auto parsed = std::make_shared<Result<JsonRpcRequest>>(std::move(rpc));
      return run_search_work(*state, app, request, [state, &app, parsed](Request& r) {
        return answer_request(state, app, r, std::move(*parsed));
      });
    }
    if (auto refused = refuse_tool_write(McpContext{state, app, request}, *rpc, *write)) {
      return std::move(*refused);
    }
    auto handle = [state, &app](Request& r) { return mcp_handle_post(state, app, r); };
    switch (write->where) {
      case ToolWrite::Where::Embedding:
        return answer_off_worker(request, std::move(handle));
      case ToolWrite::Where::ServerWide:
        return answer_as_server_change(*state, request, std::move(handle));
      case ToolWrite::Where::Collection:
        break;
    }
    return answer_as_write_to(*state, write->collection, request, std::move(handle));
  });
  // No event stream is offered and there is no session to end.
  router.set_handler("GET", "/api/mcp", [](AppState&, Request&) { return Response(405); });
  router.set_handler("DELETE", "/api/mcp", [](AppState&, Request&) { return Response(405); });
  router.set_body_limit("/api/mcp", kMcpMaxBodyBytes);
}

}  // namespace halvex::server
