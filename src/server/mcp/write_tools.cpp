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

// Carries out the tools that change data, and offers their key checks separately so that a caller
// can learn of a refusal without running the tool. Each tool reads its arguments, checks the key
// for the action of the matching HTTP route, and only then calls the service that makes the
// change. The tools repeat the key checks themselves and do not rely on the separate check having
// run. Service errors come back as failed tool results, while successes are written as JSON text.
constexpr const char* kTarget = "halvex::server::mcp";
// Divides byte counts for messages only; the limit itself is compared in bytes.
constexpr std::uint64_t kMiB = 1ull << 20;
// The overlay takes no more writes while it holds more entries than this.

ToolResult unknown_collection(std::string_view name) {
  return ToolResult::failure(fmt::format("Collection '{}' not found", name));
}

// Memory admission and the overlay's entry limit, as the import applies them to new data.
std::optional<ToolResult> refuse_new_data(const McpContext& ctx, const collection::Collection& c) {
  const std::uint64_t limit = ctx.app.memory_limit_bytes;
  // A limit of 0 means that no memory check is made.
  if (limit != 0) {
    // When the resident size cannot be read it counts as 0, so the write is let through rather
    // than refused.
    const std::uint64_t rss = index::resident_memory_bytes().value_or(0);
    if (rss > limit) {
      // Both figures are rounded down: with a limit of 536870912 bytes and 536870913 in use, the
      // write is refused and the message reads 512 MB of 512 MB.
      return ToolResult::failure(fmt::format(
          "Memory limit exceeded: using {} MB of {} MB limit. Reject new data until memory is "
          "freed.",
          rss / kMiB, limit / kMiB));
    }
  }
  // Exactly kOverlayLimit entries still pass, as the test is strictly greater. Collections that
  // are not realtime skip the check.
  if (c.is_realtime() && c.current_overlay()->doc_count() > services::kOverlayLimit) {
    return ToolResult::failure("Overlay full. Retry after compaction.");
  }
  return std::nullopt;
}

const std::string& upsert_action() {
  // Asking the route table keeps the tool on the same action name as the HTTP endpoint. The
  // segment `c` merely fills the place of a collection name, and the static is worked out once, on
  // first use, with thread-safe initialization.
  static const std::string action = route_action("POST", "/collections/c/documents");
  return action;
}

const std::string& delete_document_action() {
  static const std::string action = route_action("DELETE", "/collections/c/documents/d");
  return action;
}

// The key checks of a creation: the name for the action, no document filter, and the right to
// read every set the schema attaches.
std::optional<ToolResult> refuse_creation(const McpContext& ctx, const schema::Schema& schema) {
  static const std::string action = route_action("POST", "/collections");
  // Only the verdict matters here: the resolved name is dropped, and the creation goes on with the
  // name in the schema.
  if (auto allowed = tool_collection(ctx, schema.name, action); !allowed) {
    return std::move(allowed.error());
  }
  // This check and the next answer with an HTTP response, from which the message is taken for the
  // tool's result.
  if (auto refused = refuse_whole_collection_change(ctx.request)) {
    return ToolResult::failure(response_message(*refused));
  }
  if (auto refused = refuse_unreadable_sets(
          ctx.request,
          sets_attached_by(schema.fields, schema.synonym_sets, schema.curation_sets))) {
    return ToolResult::failure(response_message(*refused));
  }
  return std::nullopt;
}

std::optional<ToolResult> refuse_drops(const McpContext& ctx) {
  if (ctx.state->allow_drop_collection) return std::nullopt;
  return ToolResult::failure(
      "Collection deletion is disabled on this server. Enable via --allow-drop-collection.");
}

// The collection a drop removes, once the server allows drops and the key may drop it whole.
std::expected<std::string, ToolResult> drop_target(const McpContext& ctx, std::string_view name) {
  // mcp_tool_delete_collection has already asked this, but mcp_write_refusal comes here directly
  // and needs the same answer.
  if (auto refused = refuse_drops(ctx)) return std::unexpected(std::move(*refused));
  static const std::string action = route_action("DELETE", "/collections/c");
  auto resolved = tool_collection(ctx, name, action);
  if (!resolved) return resolved;
  // Comes after the name check, so a key that lacks the action gets that refusal first.
  if (auto refused = refuse_whole_collection_change(ctx.request)) {
    return std::unexpected(ToolResult::failure(response_message(*refused)));
  }
  return resolved;
}

}  // namespace

// Gives the refusal the tool would meet at its key checks, or nullopt when there is none. Missing
// arguments also give nullopt, because the tool reports those itself. Memory, overlay and
// existence checks are not made here, so nullopt does not promise that the tool will succeed.
std::optional<ToolResult> mcp_write_refusal(const McpContext& ctx, std::string_view tool,
                                            const boost::json::value& args) {
  if (tool == "create_collection") {
    // A schema that does not read is the tool's own answer, not a refusal of the key.
    auto schema = schema::deserialize_schema_value(args);
    return schema ? refuse_creation(ctx, *schema) : std::nullopt;
  }
  const auto name = string_argument(args, "collection");
  if (!name) return std::nullopt;
  // Starts out holding an empty string, which counts as success, so a tool name matched by no
  // branch below is not refused. A new write tool that needs a key check must get its own branch.
  std::expected<std::string, ToolResult> checked;
  if (tool == "upsert_document") {
    checked = tool_collection(ctx, *name, upsert_action());
  } else if (tool == "delete_document") {
    checked = tool_collection(ctx, *name, delete_document_action());
  } else if (tool == "delete_collection") {
    checked = drop_target(ctx, *name);
  }
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

ToolResult mcp_tool_upsert_document(const McpContext& ctx, const boost::json::value& args) {
  const auto name = string_argument(args, "collection");
  if (!name) return missing_argument("collection");
  const auto* obj = args.if_object();
  const auto* document = obj != nullptr ? obj->if_contains("document") : nullptr;
  // Only absence is caught here; a document of any JSON type, even null, goes on to
  // write_document.
  if (document == nullptr) return missing_argument("document");
  auto resolved = tool_collection(ctx, *name, upsert_action());
  if (!resolved) return std::move(resolved.error());
  // The lookup uses the resolved name, while the failure below quotes the name the caller sent.
  auto c = ctx.state->registry->get(*resolved);
  if (!c) return unknown_collection(*name);
  // Must come before the write, and before `c` is moved into it.
  if (auto refused = refuse_new_data(ctx, *c)) return std::move(*refused);
  // `c` is moved away here and must not be used afterwards. The last argument is the text for
  // invalid documents.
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
  auto resolved = tool_collection(ctx, *name, delete_document_action());
  if (!resolved) return std::move(resolved.error());
  auto c = ctx.state->registry->get(*resolved);
  if (!c) return unknown_collection(*name);
  auto deleted = services::delete_document_by_id(
      ctx.state, ctx.request.extension<auth::ResolvedKey>(), std::move(c), *name, *id);
  // Two outcomes are told apart: an error means the deletion failed, while a false value means
  // that no document had this id.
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
  // Copied because the schema is moved into the creation below, while the alias message and the
  // log line still need the name.
  const std::string name = schema->name;
  // Has to run before the schema is moved from, since it reads the name, fields and attached sets.
  if (auto refused = refuse_creation(ctx, *schema)) return std::move(*refused);
  // Passes the mutex itself, not a held lock, unlike the drop, which locks it first.
  auto created = services::create_live_collection(*ctx.state, ctx.app.collection_build_lock,
                                                  std::move(*schema), true);
  if (!created) {
    using services::CreateRefusal;
    const CreateRefusal& refusal = created.error();
    // The kind decides which member holds the details: `error` for Registry, `unsaved` for
    // Unsaved, and none for AliasExists.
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
  // Asked before the arguments are read, so a server with drops disabled says so even when
  // `collection` is missing.
  if (auto refused = refuse_drops(ctx)) return std::move(*refused);
  const auto name = string_argument(args, "collection");
  if (!name) return missing_argument("collection");
  auto resolved = drop_target(ctx, *name);
  if (!resolved) return std::move(resolved.error());
  // Taken only after the key checks, so refused calls never wait for it. The drop receives the
  // held lock, and it is released at the latest when this function returns.
  std::unique_lock build(ctx.app.collection_build_lock);
  auto dropped = services::drop_live_collection(ctx.state, build, *resolved);
  if (!dropped) {
    using services::DropRefusal;
    const DropRefusal& refusal = dropped.error();
    switch (refusal.kind) {
      case DropRefusal::HasAliases:
        // With aliases `a` and `b`, the list in the message reads "a, b".
        return ToolResult::failure(fmt::format(
            "Cannot delete collection '{}': it has active aliases: {}. Delete the aliases first.",
            *resolved, fmt::join(refusal.aliases, ", ")));
      case DropRefusal::NotFound:
        return ToolResult::failure(fmt::format("Collection `{}` not found.", *resolved));
      case DropRefusal::Unsaved:
        return ToolResult::failure(refusal.unsaved.message);
    }
  }
  // Reached only once the drop has succeeded; the log and the answer give the resolved name, which
  // is the one removed.
  log::info(kTarget, "Collection deleted via MCP", {{"collection", *resolved}});
  common::JsonWriter w;
  w.begin_object();
  w.member_bool("deleted", true);
  w.member_string("name", *resolved);
  w.end_object();
  return ToolResult::success(w.take());
}

}  // namespace halvex::server
