// The initialize answer and the tool catalogue, rebuilt from constants on every call.
#include "server/mcp/tool_catalogue.hpp"

#include <boost/json/object.hpp>
#include <initializer_list>
#include <string_view>

namespace halvex::server {
namespace {

namespace json = boost::json;

// Builds the protocol's fixed answers as JSON trees. Each tool's arguments are listed as property
// rows, which become a JSON Schema object and are then wrapped with the tool's name, title and
// description. Schemas for array elements are built first as local objects, because the row of the
// array refers to them by pointer. The finished array becomes the `tools` member of the list
// answer, and both answers hand the caller's request id through to the response.
struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;  // empty: none (properties of "items" schemas)
  bool required = false;
  // Not owned: the object pointed at must live until object_schema has returned, which copies it.
  const json::object* items = nullptr;  // arrays only
};

// Turns each row into one entry under `properties` and collects the names of the mandatory ones.
// For example {"q", "string", "Search query text...", true} gives "q": {"type": "string",
// "description": ...} and adds "q" to `required`.
json::object object_schema(std::initializer_list<Property> properties) {
  json::object props;
  json::array required;
  for (const Property& p : properties) {
    json::object prop;
    prop["type"] = p.type;
    // An empty description leaves the key out altogether, so an element row such as {"q",
    // "string", "", true} yields just {"type": "string"}.
    if (!p.description.empty()) prop["description"] = p.description;
    // A deep copy, so the caller's element schema stays usable and the result holds no pointer to
    // it.
    if (p.items != nullptr) prop["items"] = *p.items;
    // Keyed by name: a second row with the same name would replace the first one's schema, yet
    // could still list the name twice in `required`.
    props[p.name] = std::move(prop);
    if (p.required) required.emplace_back(p.name);
  }
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Written even when no row is mandatory, in which case it is an empty array.
  schema["required"] = std::move(required);
  return schema;
}

// The schema is taken by value and moved in, so a caller can pass a temporary or give up a local
// with std::move without a deep copy.
json::object descriptor(std::string_view name, std::string_view title, std::string_view description,
                        json::object input_schema) {
  json::object d;
  d["name"] = name;
  d["title"] = title;
  d["description"] = description;
  d["inputSchema"] = std::move(input_schema);
  return d;
}

}  // namespace

// Every call builds a fresh tree and touches no shared state, so concurrent calls need no lock and
// the caller may move or change the result. Tools appear to the client in the order they are
// appended here.
json::array tool_catalogue() {
  json::array tools;
  tools.emplace_back(descriptor(
      "search", "Search Documents",
      "Search a collection. Returns matching documents with relevance scores, facets, and "
      "highlights.",
      object_schema({
          {"collection", "string", "Collection name", true},
          {"q", "string", "Search query text. Use * for match-all.", true},
          {"query_by", "string", "Comma-separated field names to search in", true},
          {"filter_by", "string", "Filter expression (e.g. \"price:>100 && brand:=Acme\")"},
          {"sort_by", "string", "Sort expression (e.g. \"price:desc\")"},
          {"facet_by", "string", "Comma-separated fields to facet on"},
          {"group_by", "string", "Field to group results by"},
          {"per_page", "integer", "Results per page (default: 10, max: 250)"},
          {"page", "integer", "Page number (default: 1)"},
          {"prefix", "boolean", "Enable prefix matching (default: false)"},
          {"num_typos", "integer", "Number of typos to tolerate (0-2)"},
          {"max_facet_values", "integer", "Max facet values to return"},
      })));

  // Schema of one element of `searches`. It must be a named local declared before the descriptor
  // that takes its address. The descriptions are empty, so the elements carry types only; the
  // array's own description explains them.
  const json::object search_item = object_schema({
      {"collection", "string", "", true},
      {"q", "string", "", true},
      {"query_by", "string", "", true},
      {"filter_by", "string", ""},
      {"sort_by", "string", ""},
      {"facet_by", "string", ""},
      {"per_page", "integer", ""},
  });
  tools.emplace_back(descriptor(
      "multi_search", "Multi-Search",
      "Execute multiple searches in parallel. Each search targets a collection with its own "
      "parameters.",
      object_schema({{"searches", "array",
                      "Array of search requests, each with collection, q, query_by, and optional "
                      "filter_by/sort_by/facet_by/per_page",
                      true, &search_item}})));

  // Built by hand because object_schema always writes `properties` and `required` and never
  // `additionalProperties`. Here the false value tells a client that the tool takes an object with
  // no members.
  json::object no_arguments;
  no_arguments["type"] = "object";
  no_arguments["additionalProperties"] = false;
  tools.emplace_back(descriptor("collections", "List Collections",
                                "List all collections with their document counts and field "
                                "schemas.",
                                std::move(no_arguments)));

  tools.emplace_back(descriptor(
      "schema", "Get Collection Schema",
      "Get the full schema for a collection including field names, types, and attributes "
      "(facet, sort, index, optional).",
      object_schema({{"collection", "string", "Collection name", true}})));

  tools.emplace_back(descriptor("get_document", "Get Document",
                                "Retrieve a single document by its ID from a collection.",
                                object_schema({{"collection", "string", "Collection name", true},
                                               {"id", "string", "Document ID", true}})));

  // Schema of one element of `fields` in create_collection. Only `name` and `type` are mandatory;
  // `type` alone has a description, since its accepted values cannot be told from "string".
  const json::object field_item = object_schema({
      {"name", "string", "", true},
      {"type", "string",
       "Field type: string, string[], int32, int64, float, bool, geopoint, object, object[], "
       "auto",
       true},
      {"facet", "boolean", ""},
      {"sort", "boolean", ""},
      {"index", "boolean", ""},
      {"optional", "boolean", ""},
      {"stem", "boolean", ""},
  });
  tools.emplace_back(descriptor(
      "create_collection", "Create Collection",
      "Create a new collection with the given schema. Fields define the document structure.",
      object_schema({
          {"name", "string", "Collection name", true},
          {"fields", "array", "Field definitions", true, &field_item},
          {"default_sorting_field", "string", "Default field to sort by"},
          {"enable_nested_fields", "boolean", "Enable dot-notation nested fields"},
      })));

  tools.emplace_back(descriptor(
      "upsert_document", "Upsert Document",
      "Insert or update a document in a collection. If a document with the same ID exists, it "
      "is replaced.",
      object_schema(
          {{"collection", "string", "Collection name", true},
           {"document", "object", "Document JSON object. Must include an 'id' field.", true}})));

  tools.emplace_back(descriptor("delete_document", "Delete Document",
                                "Delete a single document by its ID from a collection.",
                                object_schema({{"collection", "string", "Collection name", true},
                                               {"id", "string", "Document ID", true}})));

  tools.emplace_back(descriptor(
      "delete_collection", "Delete Collection",
      "Delete an entire collection and all its documents. Enabled by default; can be disabled "
      "via allow_drop_collection config.",
      object_schema({{"collection", "string", "Collection name", true}})));
  return tools;
}

JsonRpcResponse initialize_result(std::optional<json::value> id) {
  json::object capabilities;
  // An empty object still announces that tools are supported; leaving the key out would tell a
  // client that there are none.
  capabilities["tools"] = json::object();
  json::object server_info;
  server_info["name"] = kMcpServerName;
  server_info["version"] = kMcpServerVersion;
  json::object result;
  result["protocolVersion"] = kMcpProtocolVersion;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  return JsonRpcResponse::success(std::move(id), std::move(result));
}

// The whole catalogue goes out in one answer, with no `nextCursor`, so a client has no further
// page to ask for.
JsonRpcResponse tools_list_result(std::optional<json::value> id) {
  json::object result;
  result["tools"] = tool_catalogue();
  return JsonRpcResponse::success(std::move(id), std::move(result));
}

}  // namespace halvex::server
