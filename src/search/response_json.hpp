// The search answer as JSON: compact bytes (collection search) and pretty text, members in
// their fixed order.
#pragma once

#include <string>

#include "common/json_write.hpp"
#include "search/search_response.hpp"

namespace halvex::search {

// Compact encoding; consumes the response.
std::string write_search_response(SearchResponse&& response);
std::string write_search_response_pretty(const SearchResponse& response);

// Member writers shared by both encodings.
void write_hits(common::JsonWriter& w, const std::vector<SearchHit>& hits);
void write_grouped_hits(common::JsonWriter& w, const std::vector<GroupedHit>& groups);
void write_facet_counts(common::JsonWriter& w, const std::vector<index::FacetCounts>& facets);

}  // namespace halvex::search
