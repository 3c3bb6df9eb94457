// The search and multi_search tools: one search of one collection through the collection
// search path (every segment, the overlay, the key's restrictions, the query deadline).
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>

#include "auth/auth_middleware.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "collection/request_joins.hpp"
#include "collection/snapshot_search.hpp"
#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "search/hit_projection.hpp"
#include "search/request_building.hpp"
#include "search/response_json.hpp"
#include "search/stopword_lookup.hpp"
#include "server/app_state.hpp"
#include "server/mcp/mcp_tools.hpp"
#include "server/routes/admin_state.hpp"
#include "server/routes/search.hpp"

namespace halvex::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultPerPage = 10;
constexpr std::size_t kMaxSearches = 50;

// Test seam shared with the collection search: every search starts past its deadline.
bool deadline_passed_for_tests() {
  static const bool passed = [] {
    const char* v = std::getenv("HALVEX_TEST_QUERY_DEADLINE_PASSED");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return passed;
}

std::uint64_t clamp(std::uint64_t v, std::uint64_t max) { return v == 0 ? 1 : std::min(v, max); }

std::optional<std::string> optional_text(const boost::json::value& args, std::string_view name) {
  auto v = string_argument(args, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}


}  // namespace

ToolResult mcp_tool_search(const McpContext& ctx, const boost::json::value& args) {
  const auto collection_name = string_argument(args, "collection");
  if (!collection_name) return missing_argument("collection");
  const auto q = string_argument(args, "q");
  if (!q) return missing_argument("q");
  const auto query_by = string_argument(args, "query_by");
  if (!query_by) return missing_argument("query_by");

  auto resolved = tool_collection(ctx, *collection_name, "documents:search");
  if (!resolved) return std::move(resolved.error());
  auto c = ctx.state->registry->get(*resolved);
  if (!c) return ToolResult::failure(fmt::format("Collection '{}' not found", *collection_name));
  const collection::Collection::Snapshot snap = c->snapshot();
  const schema::Schema& schema = *c->schema();

  search::SearchRequest req;
  req.q = std::string(*q);
  req.per_page =
      clamp(count_argument(args, "per_page").value_or(kDefaultPerPage), search::max_per_page);
  req.page = clamp(count_argument(args, "page").value_or(1), search::max_page);
  req.query_by = search::split_comma_list(*query_by);
  req.filter_by = optional_text(args, "filter_by");
  req.sort_by = optional_text(args, "sort_by");
  req.facet_by = optional_text(args, "facet_by");
  req.group_by = optional_text(args, "group_by");
  req.prefix = bool_argument(args, "prefix");
  req.num_typos = count_argument(args, "num_typos");
  req.max_facet_values = count_argument(args, "max_facet_values");
  if (auto st = search::check_param_lengths(req); !st) {
    return ToolResult::failure(st.error().message);
  }

  // A scoped key's restrictions, as on the collection search: its filter joined as a parsed
  // tree, its hit limit, and its field lists on documents and highlights.
  const auto* key = ctx.request.extension<auth::ResolvedKey>();
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  std::optional<search::ScopedRestrictions> restrictions;
  if (scoped != nullptr) {
    restrictions = key_restrictions(*scoped);
    search::apply_scoped_key_params(req, *restrictions);
  }

  const std::uint64_t timeout_ms = ctx.app.config ? ctx.app.config->query_timeout_ms : 10000;
  const Clock::time_point start = Clock::now();
  const AdminState* admin = ctx.state->admin.get();
  const synonyms::SynonymRegistry* synonym_registry =
      admin != nullptr ? admin->synonyms.get() : nullptr;
  const search::StopwordLookup stopwords =
      admin != nullptr && admin->stopwords ? search::make_stopword_lookup(*admin->stopwords, req)
                                           : search::StopwordLookup{};
  // JOIN filters, sorts and facets read the other collections the key may search.
  const auto joins = make_request_joins(*ctx.state, key, *resolved, c->schema(), req, std::nullopt);
  auto merged = collection::search_snapshot(snap, schema, req, c->is_realtime(), synonym_registry,
                                            &stopwords, joins.get());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (deadline_passed_for_tests() || static_cast<std::uint64_t>(elapsed) > timeout_ms) {
    return ToolResult::failure(fmt::format("Query timed out after {}ms.", timeout_ms));
  }
  if (!merged) return ToolResult::failure(merged.error().message);
  search::SearchResponse response = std::move(*merged);

  if (restrictions) {
    search::apply_scoped_key_answer(response, req, *restrictions);
    const auto lists =
        search::projection_lists(restrictions->include_fields, restrictions->exclude_fields);
    search::project_hit_documents(response, lists);
    search::project_hit_highlights(response, lists);
  }
  return ToolResult::success(search::write_search_response_pretty(response));
}

ToolResult mcp_tool_multi_search(const McpContext& ctx, const boost::json::value& args) {
  const auto* obj = args.if_object();
  const auto* searches_value = obj != nullptr ? obj->if_contains("searches") : nullptr;
  if (searches_value == nullptr || !searches_value->is_array()) {
    return ToolResult::failure("Missing required 'searches' array");
  }
  const auto& searches = searches_value->get_array();
  if (searches.size() > kMaxSearches) {
    return ToolResult::failure(fmt::format("Too many searches: maximum is {}", kMaxSearches));
  }
  boost::json::array results;
  results.reserve(searches.size());
  for (const auto& item : searches) {
    // Each item through the search tool: its own key check, alias and scoped-key handling.
    ToolResult one = mcp_tool_search(ctx, item);
    boost::json::object entry;
    if (one.is_error) {
      entry["error"] = one.text;
      results.emplace_back(std::move(entry));
      continue;
    }
    auto parsed = common::parse_json(one.text);
    if (!parsed) {
      entry["error"] = "parse failed";
      results.emplace_back(std::move(entry));
      continue;
    }
    results.emplace_back(std::move(*parsed));
  }
  boost::json::object out;
  out["results"] = std::move(results);
  return ToolResult::success(common::write_json_pretty(out));
}

}  // namespace halvex::server
