// The upsert_document, delete_document, create_collection and delete_collection tools: the
// document tools run the code of the document endpoints, the collection tools call the
// lifecycle services that the collection endpoints call.
#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <mutex>

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "collection/overlay.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "index/memory_sampler.hpp"
#include "schema/schema_description.hpp"
#include "schema/schema_reader.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/mcp/mcp_tools.hpp"
#include "server/provider_pool.hpp"
#include "services/collection_lifecycle.hpp"
#include "services/documents.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::server {
namespace {

constexpr const char* kTarget = "halvex::server::mcp";
constexpr std::uint64_t kMiB = 1ull << 20;
// The overlay takes no more writes while it holds more entries than this.

ToolResult unknown_collection(std::string_view name) {
  return ToolResult::failure(fmt::format("Collection '{}' not found", name));
}

// Memory admission and the overlay's entry limit, as the import applies them to new data.
std::optional<ToolResult> refuse_new_data(const McpContext& ctx, const collection::Collection& c) {
  const std::uint64_t limit = ctx.app.memory_limit_bytes;
  if (limit != 0) {
    const std::uint64_t rss = index::resident_memory_bytes().value_or(0);
    if (rss > limit) {
      return ToolResult::failure(fmt::format(
          "Memory limit exceeded: using {} MB of {} MB limit. Reject new data until memory is "
          "freed.",
          rss / kMiB, limit / kMiB));
    }
  }
  if (c.is_realtime() && c.current_overlay()->doc_count() > services::kOverlayLimit) {
    return ToolResult::failure("Overlay full. Retry after compaction.");
  }
  return std::nullopt;
}

}  // namespace

ToolResult mcp_tool_upsert_document(const McpContext& ctx, const boost::json::value& args) {
  const auto name = string_argument(args, "collection");
  if (!name) return missing_argument("collection");
  const auto* obj = args.if_object();
  const auto* document = obj != nullptr ? obj->if_contains("document") : nullptr;
  if (document == nullptr) return missing_argument("document");
  static const std::string action = route_action("POST", "/collections/c/documents");
  auto resolved = tool_collection(ctx, *name, action);
  if (!resolved) return std::move(resolved.error());
  auto c = ctx.state->registry->get(*resolved);
  if (!c) return unknown_collection(*name);
  if (auto refused = refuse_new_data(ctx, *c)) return std::move(*refused);
  auto written = services::write_document(ctx.state, ctx.request.extension<auth::ResolvedKey>(),
                                          spawn_provider_job, std::move(c), *name, *document,
                                          services::ImportAction::Upsert, "Invalid document: ");
  if (!written) return ToolResult::failure(error_message(written.error()));
  common::JsonWriter w;
  w.begin_object();
  w.member_string("id", written->id);
  w.member_bool("success", true);
  w.end_object();
  return ToolResult::success(w.take());
}

ToolResult mcp_tool_delete_document(const McpContext& ctx, const boost::json::value& args) {
  const auto name = string_argument(args, "collection");
  if (!name) return missing_argument("collection");
  const auto id = string_argument(args, "id");
  if (!id) return missing_argument("id");
  static const std::string action = route_action("DELETE", "/collections/c/documents/d");
  auto resolved = tool_collection(ctx, *name, action);
  if (!resolved) return std::move(resolved.error());
  auto c = ctx.state->registry->get(*resolved);
  if (!c) return unknown_collection(*name);
  auto deleted = services::delete_document_by_id(
      ctx.state, ctx.request.extension<auth::ResolvedKey>(), std::move(c), *name, *id);
  if (!deleted) return ToolResult::failure(error_message(deleted.error()));
  if (!*deleted) return ToolResult::failure(fmt::format("Document '{}' not found", *id));
  common::JsonWriter w;
  w.begin_object();
  w.member_bool("deleted", true);
  w.member_string("id", *id);
  w.end_object();
  return ToolResult::success(w.take());
}

ToolResult mcp_tool_create_collection(const McpContext& ctx, const boost::json::value& args) {
  auto schema = schema::deserialize_schema_value(args);
  if (!schema)
    return ToolResult::failure(fmt::format("Invalid schema: {}", schema.error().message));
  const std::string name = schema->name;
  static const std::string action = route_action("POST", "/collections");
  if (auto allowed = tool_collection(ctx, name, action); !allowed) {
    return std::move(allowed.error());
  }
  if (auto refused = refuse_whole_collection_change(ctx.request)) {
    return ToolResult::failure(response_message(*refused));
  }
  if (auto refused = refuse_unreadable_sets(
          ctx.request,
          sets_attached_by(schema->fields, schema->synonym_sets, schema->curation_sets))) {
    return ToolResult::failure(response_message(*refused));
  }
  auto created = services::create_live_collection(*ctx.state, ctx.app.collection_build_lock,
                                                  std::move(*schema), true);
  if (!created) {
    using services::CreateRefusal;
    const CreateRefusal& refusal = created.error();
    switch (refusal.kind) {
      case CreateRefusal::AliasExists:
        return ToolResult::failure(fmt::format("An alias with name '{}' already exists", name));
      case CreateRefusal::Registry:
        return ToolResult::failure(refusal.error.message());
      case CreateRefusal::Unsaved:
        return ToolResult::failure(refusal.unsaved.message);
    }
  }
  log::info(kTarget, "Collection created via MCP", {{"collection", name}});
  return ToolResult::success(
      common::write_json_pretty(boost::json::value(schema::collection_summary_to_json(*created))));
}

ToolResult mcp_tool_delete_collection(const McpContext& ctx, const boost::json::value& args) {
  if (!ctx.state->allow_drop_collection) {
    return ToolResult::failure(
        "Collection deletion is disabled on this server. Enable via --allow-drop-collection.");
  }
  const auto name = string_argument(args, "collection");
  if (!name) return missing_argument("collection");
  static const std::string action = route_action("DELETE", "/collections/c");
  auto resolved = tool_collection(ctx, *name, action);
  if (!resolved) return std::move(resolved.error());
  if (auto refused = refuse_whole_collection_change(ctx.request)) {
    return ToolResult::failure(response_message(*refused));
  }
  std::unique_lock build(ctx.app.collection_build_lock);
  auto dropped = services::drop_live_collection(ctx.state, build, *resolved);
  if (!dropped) {
    using services::DropRefusal;
    const DropRefusal& refusal = dropped.error();
    switch (refusal.kind) {
      case DropRefusal::HasAliases:
        return ToolResult::failure(fmt::format(
            "Cannot delete collection '{}': it has active aliases: {}. Delete the aliases first.",
            *resolved, fmt::join(refusal.aliases, ", ")));
      case DropRefusal::NotFound:
        return ToolResult::failure(fmt::format("Collection `{}` not found.", *resolved));
      case DropRefusal::Unsaved:
        return ToolResult::failure(refusal.unsaved.message);
    }
  }
  log::info(kTarget, "Collection deleted via MCP", {{"collection", *resolved}});
  common::JsonWriter w;
  w.begin_object();
  w.member_bool("deleted", true);
  w.member_string("name", *resolved);
  w.end_object();
  return ToolResult::success(w.take());
}

}  // namespace halvex::server
