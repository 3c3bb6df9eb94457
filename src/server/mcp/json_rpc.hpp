// The JSON-RPC 2.0 records of the agent endpoint: the strict request reader, the answer and
// the tool result with its tools/call envelope.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

inline constexpr std::int64_t kJsonRpcParseError = -32700;
inline constexpr std::int64_t kJsonRpcInvalidRequest = -32600;
inline constexpr std::int64_t kJsonRpcMethodNotFound = -32601;
inline constexpr std::int64_t kJsonRpcInvalidParams = -32602;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<boost::json::value> id;  // none: absent or null
  std::string method;
  boost::json::value params;  // null when absent
};

// One request object (members in any order, others skipped) or the positional array
// [jsonrpc, id, method] / [jsonrpc, id, method, params]. The error message is the reader's,
// with its line and column.
Result<JsonRpcRequest> read_json_rpc_request(std::string_view body);

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
};

// What every tool hands back: JSON text, or a message with is_error.
struct ToolResult {
  bool is_error = false;
  std::string text;
  // `text` is already the JSON string the answer holds, quoted and escaped (a search tool's
  // answer, escaped under its deadline): it is copied as it is.
  bool text_is_json = false;

  static ToolResult success(std::string text) { return {false, std::move(text)}; }
  static ToolResult failure(std::string text) { return {true, std::move(text)}; }
  static ToolResult success_json_string(std::string quoted) {
    return {false, std::move(quoted), true};
  }
};

// Exactly one of result, tool_result and error is set; an absent id is left out of the answer.
struct JsonRpcResponse {
  std::optional<boost::json::value> id;
  std::optional<boost::json::value> result;
  // A tools/call result, written as tool_call_result gives it without copying its text into
  // a JSON value first.
  std::optional<ToolResult> tool_result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<boost::json::value> id, boost::json::value result);
  static JsonRpcResponse tool_success(std::optional<boost::json::value> id, ToolResult result);
  static JsonRpcResponse failure(std::optional<boost::json::value> id, std::int64_t code,
                                 std::string message);

  // Compact: jsonrpc, id, result or error (code, message); generic values with sorted keys.
  std::string to_json() const;
  // 200 "application/json". A tool result whose text is its JSON string already is answered
  // in that text's buffer.
  Response into_response() const&;
  Response into_response() &&;
};

// {"content":[{"text":…,"type":"text"}]} plus "isError": true for a failure.
boost::json::value tool_call_result(const ToolResult& result);

}  // namespace halvex::server
