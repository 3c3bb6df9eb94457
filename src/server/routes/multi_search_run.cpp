// One search of a multi-search: the search's road, taking its parameters from the item.
#include "server/routes/multi_search_run.hpp"

#include <fmt/format.h>

#include <string>

#include "search/response_json.hpp"
#include "server/routes/search.hpp"

namespace halvex::server {

std::expected<boost::json::value, ApiError> run_multi_search_item(const MultiSearchShared& shared,
                                                                  search::MultiSearchItem item,
                                                                  const std::string& checked) {
  const CollectionsState& collections = *shared.collections;
  // The collection checked against the key; messages name it as the item does.
  if (!item.collection) {
    return std::unexpected(
        ApiError(ApiError::BadRequest, "Parameter `collection` is required for each search."));
  }
  const std::string& requested = *item.collection;
  const services::SearchServices services = search_services(collections);
  const auto target = services::open_search_target(services, checked);
  if (!target) {
    return std::unexpected(
        ApiError(ApiError::NotFound, fmt::format("Collection `{}` not found.", requested)));
  }
  if (!item.query_by) {
    return std::unexpected(ApiError(ApiError::BadRequest, "Parameter `query_by` is required."));
  }

  // The search's road: lengths checked after the item's preset and curation rules; no
  // query embedding, deadline or analytics of its own.
  services::SearchInput input{
      .request = search::build_search_request(search::multi_search_item_params(item)),
      .preset = item.preset,
      .enable_curations = item.enable_curations,
      .enable_overrides = item.enable_overrides,
      .curation_tags = item.curation_tags,
      .include_fields = item.include_fields,
      .exclude_fields = item.exclude_fields,
      .key = shared.resolved_key ? &*shared.resolved_key : nullptr,
      .restrictions = shared.key};
  services::SearchRoadOptions road;
  road.check_lengths_after_settings = true;
  road.deadline = shared.deadline;
  road.answer_budget = shared.answer_budget.get();
  auto outcome = services::run_search(services, *target, std::move(input), road);
  if (!outcome) return std::unexpected(ApiError::from(outcome.error()));

  // Built under the run's deadline and answer budget too.
  auto value =
      search::search_response_to_json(outcome->response, road.answer_budget, outcome->deadline);
  if (!value) {
    // Past the answer budget or the run's deadline: the request's own refusal; otherwise a
    // value that did not read back.
    if (value.error().kind == ErrorKind::BadRequest ||
        value.error().kind == ErrorKind::RequestTimeout) {
      return std::unexpected(ApiError::from(value.error()));
    }
    return std::unexpected(ApiError(ApiError::Internal, search::json_error_text(value.error())));
  }
  return std::move(*value);
}

}  // namespace halvex::server
