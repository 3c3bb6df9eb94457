// run_multi_search_item: one search of a multi-search, from its item to its JSON answer.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_middleware.hpp"
#include "search/answer_budget.hpp"
#include "search/multi_search_item.hpp"
#include "search/request_building.hpp"
#include "server/api_error.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// What every search of one multi-search shares: the collection state and the restrictions of
// the request's scoped key (none for other keys).
struct MultiSearchShared {
  std::shared_ptr<CollectionsState> collections;
  std::optional<search::ScopedRestrictions> key;
  std::optional<auth::ResolvedKey> resolved_key;  // checks the collections a JOIN names
  // The run's time-out: a search still going then stops at its next step (the run has
  // answered 408 by then).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The bytes the searches' answers hold together (null: not counted).
  std::shared_ptr<search::AnswerBudget> answer_budget;
};

// Runs one search on the calling thread: collection, snapshot, request (paging, item preset,
// curation, length limits), the key's restrictions, the search over every segment and the
// overlay, the echo, the projection. No cache, analytics, query embedding, deadline, events
// or metrics of its own: every step of its search, the building of its JSON object included,
// stops at the run's deadline, and its answer counts in the run's answer budget (400 once the
// searches' answers together pass it). The answer is the search's JSON object. `checked` is the
// collection the item's name resolved to when the key was checked: the one searched, whatever
// the aliases say by now (messages name the item's collection as written).
std::expected<boost::json::value, ApiError> run_multi_search_item(const MultiSearchShared& shared,
                                                                  search::MultiSearchItem item,
                                                                  const std::string& checked);

}  // namespace halvex::server
