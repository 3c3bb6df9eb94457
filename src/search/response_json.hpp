// The search answer as JSON: compact bytes (collection search) and pretty text, members in
// their fixed order.
#pragma once

#include <string>

#include "common/json_write.hpp"
#include "common/result.hpp"
#include "search/query_deadline.hpp"
#include "search/search_response.hpp"

namespace halvex::search {

class AnswerBudget;

// Compact encoding; consumes the response.
std::string write_search_response(SearchResponse&& response);
// The same under the search's deadline: past it (checked every few hits) the writing stops
// and fails with query_timed_out().
Result<std::string> write_search_response(SearchResponse&& response, const QueryDeadline& deadline);
std::string write_search_response_pretty(const SearchResponse& response);
// The same with the text counted against `budget` as it is written (at each hit, group and
// facet; the answer's first hit is not counted): once over it, the writing stops, the text is
// freed and the answer fails with answer_too_large; past `deadline`, with query_timed_out().
Result<std::string> write_search_response(SearchResponse&& response, AnswerBudget& budget,
                                          const QueryDeadline& deadline = std::nullopt);
Result<std::string> write_search_response_pretty(const SearchResponse& response,
                                                 AnswerBudget& budget,
                                                 const QueryDeadline& deadline = std::nullopt);
// write_search_response with a budget, leaving the response as it was: a writing stopped at
// its deadline can be done again from the same hits elsewhere.
Result<std::string> write_search_response_keeping(const SearchResponse& response,
                                                  AnswerBudget& budget,
                                                  const QueryDeadline& deadline);

// The JSON value encoding (objects keep their keys in byte order when written; 32-bit floats
// are widened). Fails when an embedded encoded value does not read back, and with
// query_timed_out() once `deadline` has passed (checked every few hits), and with
// answer_too_large once the estimated text of its hits, groups and facets passes `budget`
// (when given; the answer's first hit is not counted).
Result<boost::json::value> search_response_to_json(const SearchResponse& response,
                                                   AnswerBudget* budget = nullptr,
                                                   const QueryDeadline& deadline = std::nullopt);
Result<boost::json::value> search_response_to_json(const SearchResponse& response,
                                                   const QueryDeadline& deadline);
// The writer error's message, as a multi-search item reports it.
std::string json_error_text(const Error& error);

// Member writers shared by both encodings.
void write_hits(common::JsonWriter& w, const std::vector<SearchHit>& hits);
void write_grouped_hits(common::JsonWriter& w, const std::vector<GroupedHit>& groups);
void write_facet_counts(common::JsonWriter& w, const std::vector<index::FacetCounts>& facets);

}  // namespace halvex::search
