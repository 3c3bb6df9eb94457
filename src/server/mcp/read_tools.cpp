// The collections, schema and get_document tools.
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/auth_middleware.hpp"
#include "auth/collection_access.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "schema/schema.hpp"
#include "search/answer_budget.hpp"
#include "server/answer_room.hpp"
#include "server/mcp/mcp_tools.hpp"
#include "services/documents.hpp"
#include "services/key_projection.hpp"

namespace halvex::server {
namespace {

// Flags appear only where they say something: `index` only when it is false, the other four only
// when they are true. A field with facet and index both set gives name, type and `"facet": true`,
// so a reader must take a missing `index` as true and any other missing flag as false.
boost::json::object field_flags(const schema::FieldDef& f) {
  boost::json::object o;
  o["name"] = f.name;
  o["type"] = f.type.type_str();
  if (f.facet) o["facet"] = true;
  if (!f.index) o["index"] = false;
  if (f.optional) o["optional"] = true;
  if (f.sort) o["sort"] = true;
  if (f.stem) o["stem"] = true;
  return o;
}

ToolResult document_not_found(std::string_view id) {
  return ToolResult::failure(fmt::format("Document '{}' not found", id));
}

}  // namespace

ToolResult mcp_tool_collections(const McpContext& ctx) {
  const auto* key = ctx.request.extension<auth::ResolvedKey>();
  constexpr std::string_view kAction = "collections:list";
  // The empty span asks about the action alone, with no collection named; the loop below then puts
  // each collection to the key by name.
  if (auto denial = auth::authorize_collections(key, kAction, std::span<const std::string>())) {
    return ToolResult::failure(denial->message);
  }
  boost::json::array list;
  for (const auto& c : ctx.state->registry->snapshot()) {
    // A key limited to some collections lists only those, as GET /collections does.
    if (!auth::may_access_collection(key, kAction, c->name())) continue;
    const auto snap = c->snapshot();
    boost::json::object o;
    o["name"] = c->name();
    // A realtime collection is asked for its count directly; for any other the count comes from
    // the bundle of the snapshot taken above.
    o["num_documents"] = c->is_realtime() ? c->num_documents() : snap.bundle->doc_count;
    o["num_fields"] = c->schema()->fields.size();
    list.emplace_back(std::move(o));
  }
  boost::json::object out;
  out["collections"] = std::move(list);
  return ToolResult::success(common::write_json_pretty(out));
}

ToolResult mcp_tool_schema(const McpContext& ctx, const boost::json::value& args) {
  const auto name = string_argument(args, "collection");
  if (!name) return missing_argument("collection");
  auto resolved = tool_collection(ctx, *name, "collections:get");
  if (!resolved) return std::move(resolved.error());
  // The lookup goes by the resolved name and can still find nothing after the key check passed.
  // The message then quotes the name as the caller wrote it, which may be an alias.
  auto c = ctx.state->registry->get(*resolved);
  if (!c) return ToolResult::failure(fmt::format("Collection '{}' not found", *name));
  const schema::Schema& schema = *c->schema();
  boost::json::array fields;
  for (const auto& f : schema.fields) fields.emplace_back(field_flags(f));
  boost::json::object out;
  out["name"] = c->name();
  out["fields"] = std::move(fields);
  if (schema.default_sorting_field) {
    out["default_sorting_field"] = *schema.default_sorting_field;
  } else {
    // The member is written as null rather than left out, so the answer has the same five keys for
    // every schema.
    out["default_sorting_field"] = nullptr;
  }
  out["enable_nested_fields"] = schema.enable_nested_fields;
  out["num_documents"] = c->current_bundle()->doc_count;
  return ToolResult::success(common::write_json_pretty(out));
}

ToolResult mcp_tool_get_document(const McpContext& ctx, const boost::json::value& args) {
  const auto name = string_argument(args, "collection");
  if (!name) return missing_argument("collection");
  const auto id = string_argument(args, "id");
  if (!id) return missing_argument("id");
  // Worked out once, on the first call that gets here: `c` and `d` merely fill the path's places,
  // so the action is the same whatever collection and id are asked for.
  static const std::string action = route_action("GET", "/collections/c/documents/d");
  auto resolved = tool_collection(ctx, *name, action);
  if (!resolved) return std::move(resolved.error());
  auto c = ctx.state->registry->get(*resolved);
  if (!c) return ToolResult::failure(fmt::format("Collection '{}' not found", *name));
  // Two levels to test in order: the outer result fails with an error to pass on, while a success
  // may still hold no document, which is answered as not found. Only after both tests may
  // `**stored` be read.
  auto stored =
      services::visible_document(*ctx.state, *c, ctx.request.extension<auth::ResolvedKey>(), *id);
  if (!stored) return ToolResult::failure(error_message(stored.error()));
  if (!*stored) return document_not_found(*id);
  // The JSON and the text count before they are made; the stored copy goes before the text.
  const auto room = document_answer_room(ctx.app, ctx.request, **stored);
  if (!room) return ToolResult::failure(search::no_answer_room().message);
  // `shown` is a value of its own, built from the stored document, so it must be complete before
  // the reset below; nothing after that may read `*stored`. `room` stays in scope until the text
  // is returned.
  boost::json::value shown = services::document_for_key(ctx.request.extension<auth::ResolvedKey>(),
                                                        **stored, *c->schema());
  stored->reset();
  return ToolResult::success(common::write_json_pretty(shown));
}

}  // namespace halvex::server
