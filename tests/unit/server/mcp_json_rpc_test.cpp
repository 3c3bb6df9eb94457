// The agent endpoint's JSON-RPC records and constant answers: the strict request reader, the
// answer's member order, the tools/call envelope and the catalogue.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json_write.hpp"
#include "server/mcp/json_rpc.hpp"
#include "server/mcp/tool_catalogue.hpp"

namespace halvex::server {
namespace {

// Checks the JSON-RPC layer on plain strings: request text goes through read_json_rpc_request, and
// answers come back as serialized text from JsonRpcResponse, tool_call_result and the catalogue.
// The comparisons are on whole strings, so member order and escaping are part of what is fixed
// here. JsonRpcResponse writes jsonrpc, then id, then result or error, while values passed through
// common::write_json come out with sorted members. The tests share no state and need no order
// among themselves.
TEST(JsonRpcRequest, ObjectAndPositionalForms) {
  struct Case {
    const char* body;
    const char* id;  // written form; nullptr: no id
    const char* method;
    const char* params;
  };
  // An object is read by member name and an array by position: version, id, method, params. A null
  // id reads the same as no id, missing params read as null, and an unknown member such as x is
  // skipped. The "1.0" row passes because the reader wants a string there and leaves its value to
  // the caller.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "1", "ping", "null"},
      {R"( {"method":"m","params":{"b":[1]},"jsonrpc":"1.0","x":{"y":2}} )", nullptr, "m",
       R"({"b":[1]})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, "ping", "null"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":null})", R"("a")", "ping", "null"},
      {R"(["2.0",7,"ping"])", "7", "ping", "null"},
      {R"(["2.0",null,"tools/call",{"name":"x"}])", nullptr, "tools/call", R"({"name":"x"})"},
      {"\t[\"2.0\",{\"b\":1,\"a\":2},\"ping\"]\r\n", R"({"a":2,"b":1})", "ping", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_json_rpc_request(c.body);
    ASSERT_TRUE(r) << r.error().message;
    // The id is compared in written form, so the string "a" keeps its quotes. The bare word none
    // therefore cannot be mistaken for a string id.
    EXPECT_EQ(r->id ? common::write_json(*r->id) : "none", c.id ? c.id : "none");
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(common::write_json(r->params), c.params);
  }
}

TEST(JsonRpcRequest, ReadErrors) {
  // Besides syntax errors, the rows cover a second value after the first, a missing or repeated
  // member, a version that is a number, and arrays with two or five elements where three or four
  // are accepted.
  const char* bodies[] = {
      "",
      "   ",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",  // a batch
      R"({"jsonrpc":"2.0","method":"ping"} {})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","method":"a","method":"b"})",
      R"({"jsonrpc":2.0,"method":"ping"})",
      R"(["2.0",1])",
      R"(["2.0",1,"ping",{},5])",
      R"("ping")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto r = read_json_rpc_request(body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
  // A missing member is known once the object closes, so the position is that of the closing
  // brace: the body is 24 characters long and the brace is the last one.
  EXPECT_EQ(read_json_rpc_request(R"({"jsonrpc":"2.0","id":1})").error().message,
            "missing field `method` at line 1 column 24");
  // The expected text is exactly 24 characters, so the cut drops the position that follows it.
  EXPECT_EQ(read_json_rpc_request(R"({"jsonrpc":"2.0","method":"a","method":"b"})")
                .error()
                .message.substr(0, 24),
            "duplicate field `method`");
}

TEST(JsonRpcResponse, MembersInOrderAndAbsentOnesLeftOut) {
  EXPECT_EQ(JsonRpcResponse::success(boost::json::value(1), boost::json::object()).to_json(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // An absent id leaves the member out of the answer; it is not written as null.
  EXPECT_EQ(JsonRpcResponse::failure(std::nullopt, kJsonRpcParseError, "Parse error: x").to_json(),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: x"}})");
  auto r = JsonRpcResponse::failure(boost::json::value("q"), kJsonRpcInvalidRequest,
                                    "Expected jsonrpc: \"2.0\"")
               .into_response();
  // A protocol error still travels as HTTP 200; the caller learns of it from the error member in
  // the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"Expected jsonrpc: \"2.0\""}})");
}

TEST(ToolCallResult, EnvelopeWithIsErrorOnlyOnFailure) {
  // On success isError is left out, not written as false.
  EXPECT_EQ(common::write_json(tool_call_result(ToolResult::success("{}"))),
            R"({"content":[{"text":"{}","type":"text"}]})");
  EXPECT_EQ(common::write_json(tool_call_result(ToolResult::failure("no"))),
            R"({"content":[{"text":"no","type":"text"}],"isError":true})");
  // The tools/call answer writes the same envelope without copying the text into a value; a
  // text already escaped goes in as it is.
  const std::string text = "{\n  \"a\": \"\x01\\\"\n}";
  std::string quoted;
  common::append_json_string(quoted, text);
  // An id that holds what follows the text cannot move where the text goes.
  const boost::json::value id(R"("","type":"text"})");
  for (const ToolResult& result : {ToolResult::success(text), ToolResult::failure("no"),
                                   ToolResult::success_json_string(quoted)}) {
    // The expected answer is put together from the value-building path, so tool_success has to
    // match it byte for byte for plain, failed and already escaped texts.
    std::string expected = R"({"jsonrpc":"2.0","id":)" + common::write_json(id) + R"(,"result":)";
    expected += common::write_json(tool_call_result(result)) + "}";
    EXPECT_EQ(JsonRpcResponse::tool_success(id, result).to_json(), expected);
    EXPECT_EQ(JsonRpcResponse::tool_success(id, result).into_response().body, expected);
  }
  EXPECT_EQ(common::write_json(tool_call_result(ToolResult::success_json_string(quoted))),
            common::write_json(tool_call_result(ToolResult::success(text))));
}

TEST(ToolCatalogue, NineToolsWrittenWithSortedMembers) {
  const auto tools = tool_catalogue();
  // This has to stop the test on a mismatch, since the loop below indexes both lists up to 9.
  ASSERT_EQ(tools.size(), 9u);
  const char* names[] = {"search",          "multi_search",    "collections",
                         "schema",          "get_document",    "create_collection",
                         "upsert_document", "delete_document", "delete_collection"};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(tools[i].as_object().at("name").as_string(), names[i]);
    // Index 2 is the collections tool, the one input schema that mentions additionalProperties.
    const bool closed =
        tools[i].as_object().at("inputSchema").as_object().contains("additionalProperties");
    EXPECT_EQ(closed, i == 2) << names[i];
  }
  EXPECT_EQ(
      common::write_json(tools[3]),
      R"({"description":"Get the full schema for a collection including field names, types, and attributes (facet, sort, index, optional).","inputSchema":{"properties":{"collection":{"description":"Collection name","type":"string"}},"required":["collection"],"type":"object"},"name":"schema","title":"Get Collection Schema"})");
  // With no id given, the initialize answer goes straight from jsonrpc to result.
  EXPECT_EQ(
      initialize_result(std::nullopt).to_json(),
      R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"halvex","version":"0.6.1"}}})");
}

}  // namespace
}  // namespace halvex::server
