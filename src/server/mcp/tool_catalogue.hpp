// The constant answers of the agent endpoint: initialize and the catalogue of its nine tools.
#pragma once

#include <boost/json/array.hpp>
#include <optional>

#include "server/mcp/json_rpc.hpp"

namespace halvex::server {

inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMcpServerName = "halvex";
inline constexpr std::string_view kMcpServerVersion = "0.6.1";

// {"capabilities":{"tools":{}},"protocolVersion":…,"serverInfo":{"name":…,"version":…}}
JsonRpcResponse initialize_result(std::optional<boost::json::value> id);
// {"tools": tool_catalogue()}
JsonRpcResponse tools_list_result(std::optional<boost::json::value> id);
// The nine tool descriptors in catalogue order.
boost::json::array tool_catalogue();

}  // namespace halvex::server
