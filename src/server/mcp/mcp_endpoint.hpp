// The agent endpoint: JSON-RPC 2.0 over POST /api/mcp (Model Context Protocol).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

// The largest request body the endpoint reads.
inline constexpr std::uint64_t kMcpMaxBodyBytes = 16ull << 20;

// One POST: the Origin and protocol-version checks, the request, its method and, for
// tools/call, the tool. The answer is 403 or 400 plain text, 202 empty (notifications) or a
// JSON-RPC answer with status 200.
Response mcp_handle_post(const std::shared_ptr<CollectionsState>& state, AppState& app,
                         const Request& request);

// Whether a POST's body calls a tool that writes (create_collection, upsert_document,
// delete_document, delete_collection): its answer cannot be made again. Any other body changes
// nothing, whatever it answers.
bool mcp_call_writes(std::string_view body);

// POST, GET and DELETE /api/mcp (the last two answer 405), with the endpoint's body limit.
void install_mcp_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
