// The JSON-RPC request reader and answer writer of the agent endpoint.
#include "server/mcp/json_rpc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"

namespace halvex::server {
namespace {

const common::RecordShape& json_rpc_request_shape() {
  // Object form: jsonrpc and method required; array form: the first three elements.
  static const common::RecordShape shape(
      "JsonRpcRequest",
      {{"jsonrpc", true, true}, {"id", false, true}, {"method", true, true}, {"params"}});
  return shape;
}

}  // namespace

Result<JsonRpcRequest> read_json_rpc_request(std::string_view body) {
  JsonRpcRequest out;
  auto st = common::read_json_text(body, common::kRequestText, [&](common::JsonCursor& c) {
    return c.read_record(json_rpc_request_shape(), [&](common::JsonCursor& m, std::size_t i) {
      switch (i) {
        case 0:
          return m.read_string(out.jsonrpc);
        case 1: {
          boost::json::value id;
          auto r = m.read_json_value(id);
          if (r && !id.is_null()) out.id = std::move(id);
          return r;
        }
        case 2:
          return m.read_string(out.method);
        default:
          return m.read_json_value(out.params);
      }
    });
  });
  if (!st) return fail(st.error());
  return out;
}

JsonRpcResponse JsonRpcResponse::success(std::optional<boost::json::value> id,
                                         boost::json::value result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::tool_success(std::optional<boost::json::value> id,
                                              ToolResult result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.tool_result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<boost::json::value> id, std::int64_t code,
                                         std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.error = JsonRpcError{code, std::move(message)};
  return r;
}

std::string JsonRpcResponse::to_json() const {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("jsonrpc", "2.0");
  if (id) w.member_value("id", *id);
  if (result) w.member_value("result", *result);
  if (tool_result) {
    // Keys in byte order, as tool_call_result's object is written.
    w.key("result");
    w.begin_object();
    w.key("content");
    w.begin_array();
    w.begin_object();
    w.key("text");
    if (tool_result->text_is_json) {
      w.raw_value(tool_result->text);
    } else {
      w.string(tool_result->text);
    }
    w.member_string("type", "text");
    w.end_object();
    w.end_array();
    if (tool_result->is_error) w.member_bool("isError", true);
    w.end_object();
  }
  if (error) {
    w.key("error");
    w.begin_object();
    w.member_i64("code", error->code);
    w.member_string("message", error->message);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

Response JsonRpcResponse::into_response() const& { return Response::json(to_json()); }

Response JsonRpcResponse::into_response() && {
  if (!tool_result || !tool_result->text_is_json) return Response::json(to_json());
  // The envelope goes around the text in the text's own buffer: a large answer is not copied
  // again once it was made under its deadline.
  std::string text = std::move(tool_result->text);
  tool_result->text = "\"\"";
  const std::string shell = to_json();
  // Nothing the client chose follows the text: its place is the last empty string before its
  // type.
  const std::size_t at = shell.rfind(R"("","type":"text"})");
  text.insert(0, shell, 0, at);
  text.append(shell, at + 2);
  return Response::json(std::move(text));
}

boost::json::value tool_call_result(const ToolResult& result) {
  boost::json::object item;
  if (result.text_is_json) {
    item["text"] = boost::json::parse(result.text).as_string();
  } else {
    item["text"] = result.text;
  }
  item["type"] = "text";
  boost::json::object out;
  out["content"] = boost::json::array{std::move(item)};
  if (result.is_error) out["isError"] = true;
  return out;
}

}  // namespace halvex::server
