// The search and multi_search tools: one search of one collection through the search's road
// (every segment, the overlay, the key's restrictions, the query deadline).
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_middleware.hpp"
#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "search/answer_budget.hpp"
#include "search/query_deadline.hpp"
#include "search/request_building.hpp"
#include "search/response_json.hpp"
#include "server/answer_room.hpp"
#include "server/app_state.hpp"
#include "server/mcp/mcp_tools.hpp"
#include "server/search_run.hpp"
#include "services/search_road.hpp"

namespace halvex::server {
namespace {

constexpr std::uint64_t kDefaultPerPage = 10;
constexpr std::size_t kMaxSearches = 50;

std::uint64_t clamp(std::uint64_t v, std::uint64_t max) { return v == 0 ? 1 : std::min(v, max); }

std::optional<std::string> optional_text(const boost::json::value& args, std::string_view name) {
  auto v = string_argument(args, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

using Clock = std::chrono::steady_clock;

// One search as the search tool runs it, its answer counted against `budget`; a multi_search
// call's item stops at the call's `run_deadline` instead of a time-out of its own. `deadline`,
// when given, is set to the deadline its answer was built under.
ToolResult search_counted(const McpContext& ctx, const boost::json::value& args,
                          search::AnswerBudget& budget,
                          std::optional<Clock::time_point> run_deadline = std::nullopt,
                          search::QueryDeadline* deadline = nullptr);

std::uint64_t query_timeout_ms(const McpContext& ctx) {
  return ctx.app.config ? ctx.app.config->query_timeout_ms : 10000;
}

// The answer's text as the JSON string the call's envelope holds, escaped in pieces under the
// search's deadline (the escaping of a large answer takes about as long as its writing):
// nullopt once the deadline has passed.
std::optional<std::string> envelope_string(std::string_view text,
                                           const search::QueryDeadline& deadline) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string out;
  // Room for what escapes and for the envelope, which goes around the text in this buffer.
  out.reserve(text.size() + text.size() / 8 + 512);
  out.push_back('"');
  search::PhaseDeadline stop(search::SearchPhase::Envelope, deadline, 1);
  std::size_t off = 0;
  do {
    if (stop.passed()) return std::nullopt;
    common::append_json_string_part(out, text.substr(off, kPiece));
    off += kPiece;
  } while (off < text.size());
  out.push_back('"');
  return out;
}

// `result`'s text escaped for the envelope under `deadline`, or the failure `timed_out` once it
// has passed.
ToolResult within_deadline(ToolResult result, const search::QueryDeadline& deadline,
                           std::string timed_out) {
  if (result.is_error) return result;
  auto quoted = envelope_string(result.text, deadline);
  if (!quoted) return ToolResult::failure(std::move(timed_out));
  return ToolResult::success_json_string(std::move(*quoted));
}

}  // namespace

ToolResult mcp_tool_search(const McpContext& ctx, const boost::json::value& args) {
  search::AnswerBudget budget(max_answer_bytes(ctx.app), answer_room(ctx.app, ctx.request));
  search::QueryDeadline deadline;
  ToolResult result = search_counted(ctx, args, budget, std::nullopt, &deadline);
  // The answer is made under the search's time-out to its last step, as an HTTP search's is.
  result = within_deadline(std::move(result), deadline,
                           fmt::format("Query timed out after {}ms.", query_timeout_ms(ctx)));
  release_answer_memory(budget);
  return result;
}

namespace {

ToolResult search_counted(const McpContext& ctx, const boost::json::value& args,
                          search::AnswerBudget& budget,
                          std::optional<Clock::time_point> run_deadline,
                          search::QueryDeadline* deadline) {
  const auto collection_name = string_argument(args, "collection");
  if (!collection_name) return missing_argument("collection");
  const auto q = string_argument(args, "q");
  if (!q) return missing_argument("q");
  const auto query_by = string_argument(args, "query_by");
  if (!query_by) return missing_argument("query_by");

  auto resolved = tool_collection(ctx, *collection_name, "documents:search");
  if (!resolved) return std::move(resolved.error());
  const services::SearchServices search = services::search_services(*ctx.state);
  const auto found = services::open_search_target(search, *resolved);
  if (!found)
    return ToolResult::failure(fmt::format("Collection '{}' not found", *collection_name));
  const services::SearchTarget& target = *found;

  search::SearchRequest req;
  req.q = std::string(*q);
  req.per_page =
      clamp(count_argument(args, "per_page").value_or(kDefaultPerPage), search::max_per_page);
  req.page = clamp(count_argument(args, "page").value_or(1), search::max_page);
  req.query_by = search::split_comma_list(*query_by);
  req.query_by_sent = query_by->size();
  req.filter_by = optional_text(args, "filter_by");
  req.sort_by = optional_text(args, "sort_by");
  req.facet_by = optional_text(args, "facet_by");
  req.group_by = optional_text(args, "group_by");
  req.prefix = bool_argument(args, "prefix");
  req.num_typos = count_argument(args, "num_typos");
  req.max_facet_values = count_argument(args, "max_facet_values");

  // The search's road with the key's restrictions and the query deadline; no preset,
  // curation rules or echo.
  const auto* key = ctx.request.extension<auth::ResolvedKey>();
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  services::SearchInput input;
  input.request = std::move(req);
  input.key = key;
  if (scoped != nullptr) input.restrictions = services::key_restrictions(*scoped);
  services::SearchRoadOptions road;
  road.apply_settings = false;
  if (run_deadline) {
    // A multi_search item has no time-out of its own: the call's deadline is its.
    road.deadline = run_deadline;
  } else {
    road.timeout_ms = query_timeout_ms(ctx);
  }
  if (const auto* taken = ctx.request.extension<SearchTakenAt>()) road.taken_at = taken->at;
  road.echo = false;
  road.answer_budget = &budget;
  auto outcome = services::run_search(search, target, std::move(input), road);
  if (budget.refused_room()) return ToolResult::failure(search::no_answer_room().message);
  if (!outcome) return ToolResult::failure(outcome.error().message);
  if (deadline != nullptr) *deadline = outcome->deadline;
  auto text = search::write_search_response_pretty(outcome->response, budget, outcome->deadline);
  if (budget.refused_room()) return ToolResult::failure(search::no_answer_room().message);
  if (!text && text.error().kind == ErrorKind::RequestTimeout) {
    // The time-out the search's own steps answer.
    return ToolResult::failure(services::search_timed_out(road).message);
  }
  if (!text) return ToolResult::failure(text.error().message);
  return ToolResult::success(std::move(*text));
}

}  // namespace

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
  // The items' answers count together; once they pass the bound, the call fails and no further
  // item runs.
  search::AnswerBudget budget(max_answer_bytes(ctx.app), answer_room(ctx.app, ctx.request));
  // The whole call has twice the query time-out, as a multi-search request has: no item runs,
  // and none goes on, past it.
  const std::uint64_t timeout_ms = query_timeout_ms(ctx);
  const std::uint64_t run_ms = timeout_ms > UINT64_MAX / 2 ? UINT64_MAX : timeout_ms * 2;
  const auto* taken = ctx.request.extension<SearchTakenAt>();
  const Clock::time_point start = taken != nullptr ? taken->at : Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  const Clock::time_point run_deadline = run_ms >= static_cast<std::uint64_t>(room.count())
                                             ? Clock::time_point::max()
                                             : start + std::chrono::milliseconds(run_ms);
  const auto timed_out = [&] {
    release_answer_memory(budget);
    return ToolResult::failure(fmt::format("Multi-search timed out after {}ms.", run_ms));
  };
  for (const auto& item : searches) {
    if (Clock::now() >= run_deadline) return timed_out();
    // Each item through the search tool: its own key check, alias and scoped-key handling.
    ToolResult one = search_counted(ctx, item, budget, run_deadline);
    if (one.is_error && Clock::now() >= run_deadline) return timed_out();
    if (!budget.fits(0)) {
      release_answer_memory(budget);
      return ToolResult::failure(budget.refused_room()
                                     ? search::no_answer_room().message
                                     : search::answer_too_large(budget.limit()).message);
    }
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
  // The call's text, written and escaped under its deadline too: its items one by one.
  common::JsonWriter w(common::JsonStyle::Pretty);
  w.begin_object();
  w.key("results");
  w.begin_array();
  for (auto& result : results) {
    if (Clock::now() >= run_deadline) return timed_out();
    w.value(result);
    result = nullptr;  // written: its copy is freed
  }
  w.end_array();
  w.end_object();
  results.clear();
  ToolResult call = within_deadline(ToolResult::success(w.take()), run_deadline,
                                    fmt::format("Multi-search timed out after {}ms.", run_ms));
  release_answer_memory(budget);
  return call;
}

}  // namespace halvex::server
