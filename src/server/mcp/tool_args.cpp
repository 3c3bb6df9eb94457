// The argument readers and the key check shared by the agent tools.
#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "auth/auth_middleware.hpp"
#include "auth/authorization.hpp"
#include "common/record_reader.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/mcp/mcp_tools.hpp"

namespace halvex::server {

namespace {

// Reads named arguments out of a tool call's JSON and turns refusals and errors into text the
// tools can answer with. The typed readers share one lookup that gives null both when the
// arguments are not an object and when the name is absent, so absence and a wrong JSON type both
// reach the caller as nullopt.
const boost::json::value* member(const boost::json::value& args, std::string_view name) {
  const auto* obj = args.if_object();
  return obj != nullptr ? obj->if_contains(name) : nullptr;
}

}  // namespace

// The view points into the string held by `args`, so it is valid only while `args` lives
// unchanged.
std::optional<std::string_view> string_argument(const boost::json::value& args,
                                                std::string_view name) {
  const auto* v = member(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<bool> bool_argument(const boost::json::value& args, std::string_view name) {
  const auto* v = member(args, name);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<std::uint64_t> count_argument(const boost::json::value& args, std::string_view name) {
  const auto* v = member(args, name);
  if (v == nullptr) return std::nullopt;
  // A parsed 5 is normally held as int64 and only values above the int64 range as uint64, so both
  // kinds are accepted; -1 and 5.0 give nullopt.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ToolResult missing_argument(std::string_view name) {
  return ToolResult::failure(fmt::format("Missing required '{}' argument", name));
}

std::expected<std::string, ToolResult> tool_collection(const McpContext& ctx, std::string_view name,
                                                       std::string_view action) {
  // The key check takes a span of names, so the one name is copied into a string the span can
  // point at.
  const std::string one(name);
  auto resolved = services::authorize_key_collections(
      *ctx.state, ctx.request.extension<auth::ResolvedKey>(), std::span(&one, 1), action);
  if (!resolved) return std::unexpected(ToolResult::failure(resolved.error().message));
  return std::move(resolved->front());
}

std::string route_action(std::string_view method, std::string_view path) {
  return auth::route_to_action(method, path).action;
}

std::string response_message(const Response& response) {
  if (auto parsed = common::parse_json(response.body)) {
    if (const auto* obj = parsed->if_object()) {
      if (const auto* m = obj->if_contains("message"); m != nullptr && m->is_string()) {
        return std::string(m->get_string());
      }
    }
  }
  // A body that is not a JSON object with a string `message` is passed on whole.
  return response.body;
}

std::string error_message(const Error& error) {
  (void)ApiError::from(error).into_response();
  return error.message;
}

}  // namespace halvex::server
