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

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

inline constexpr std::uint64_t max_per_page = 250;
inline constexpr std::uint64_t max_page = 1000;

// Splits at every ",", trims Unicode white space from each piece, keeps empty pieces.
std::vector<std::string> split_comma_list(std::string_view text);

// The request of one collection search, with the paging rules applied.
SearchRequest build_search_request(const SearchParams& params);

// The first of q, filter_by, sort_by, facet_by over its byte limit fails with BadRequest.
Status check_param_lengths(const SearchRequest& request);

// The restrictions a scoped key puts on a request before the search.
struct ScopedRestrictions {
  std::optional<std::string> filter_by;
  std::optional<std::uint64_t> limit_hits;
  std::optional<std::string> exclude_fields;
  std::optional<std::string> include_fields;
};

// Parses the key's filter and the request's each on its own, so that neither can reach out
// of its parentheses once joined; the first failure is the request's BadRequest.
Status check_scoped_filters(const SearchRequest& request, const ScopedRestrictions& key,
                            const schema::Schema& schema);

// Joins the key's filter in front of the request's with AND and caps per_page by limit_hits.
void apply_scoped_key_params(SearchRequest& request, const ScopedRestrictions& key);

// The fields to drop from returned documents: the request's list, then the key's.
std::optional<std::string> joined_exclude_fields(const std::optional<std::string>& request_list,
                                                 const ScopedRestrictions* key);

// The answer's request_params object, its keys in ascending byte order.
boost::json::object request_params_json(std::string_view collection_name,
                                        const SearchRequest& request);

bool has_reference_include(std::string_view text);

}  // namespace halvex::search
