// Turning SearchParams into a SearchRequest: paging, length limits, scoped-key restrictions
// and the request_params echo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/result.hpp"
#include "search/search_params.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::search {

inline constexpr std::uint64_t max_per_page = 250;
inline constexpr std::uint64_t max_page = 1000;

// Splits at every ",", trims Unicode white space from each piece, keeps empty pieces.
std::vector<std::string> split_comma_list(std::string_view text);

// The request of one collection search, with the paging rules applied.
SearchRequest build_search_request(const SearchParams& params);

// The byte limit of every parameter that lists field names (query_by and the lists beside it,
// highlight_fields, include_fields...): a field named twice counts once in the search, but
// every byte sent is read.
inline constexpr std::size_t max_field_list_length = 4096;

// BadRequest naming `name` when `length` passes `max` bytes.
Status check_param_length(std::string_view name, std::size_t length, std::size_t max);

// The most hits one group may keep: a grouped page holds at most per_page x this many hits.
inline constexpr std::uint64_t max_group_limit = 99;

// The first of q, query_by, filter_by, sort_by, facet_by and the field lists over its byte
// limit fails with BadRequest, and so does a group_limit over max_group_limit.
Status check_param_lengths(const SearchRequest& request);

// The restrictions a scoped key puts on a request before the search.
struct ScopedRestrictions {
  std::optional<std::string> filter_by;
  std::optional<std::uint64_t> limit_hits;
  std::optional<std::string> exclude_fields;
  std::optional<std::string> include_fields;
};

// Adds the key's filter to the request (parsed on its own at search time and joined with the
// request's by AND) and empties a page that starts at or past the key's limit_hits.
void apply_scoped_key_params(SearchRequest& request, const ScopedRestrictions& key);

// After the search: found (and found_docs) lowered to the key's limit_hits, and the hits of
// the page that lie past that limit removed. Grouped answers count hits, not groups, across
// the groups of all pages (from response.hits_before_page): a group is cut to what is left and
// the groups after it are dropped.
void apply_scoped_key_answer(SearchResponse& response, const SearchRequest& request,
                             const ScopedRestrictions& key);

// The fields to drop from returned documents: the request's list, then the key's.
std::optional<std::string> joined_exclude_fields(const std::optional<std::string>& request_list,
                                                 const ScopedRestrictions* key);

// The answer's request_params object, its keys in ascending byte order.
boost::json::object request_params_json(std::string_view collection_name,
                                        const SearchRequest& request);

bool has_reference_include(std::string_view text);

}  // namespace halvex::search
