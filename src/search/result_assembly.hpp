// Result assembly of one segment: found, the page window and the empty response.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "search/hit_compare.hpp"
#include "search/search_response.hpp"

namespace halvex::search {

// The candidate count, lowered to `limit_hits` when given.
std::uint64_t found_count(std::uint64_t candidates, std::optional<std::uint64_t> limit_hits);

// Entries offset..offset+per_page-1 of a ranked list (offset = (page - 1) x per_page,
// saturating); empty when the list is shorter.
std::vector<ScoredDoc> page_window(std::span<const ScoredDoc> ranked, std::uint64_t page,
                                   std::uint64_t per_page);

// Whole milliseconds and microseconds since `start` (0 when the clock reads earlier).
void fill_search_time(SearchResponse& response, std::chrono::steady_clock::time_point start);

// The response of a search that found nothing: no hits or facets, found 0.
SearchResponse empty_response(bool grouped, std::uint64_t out_of, std::uint64_t page,
                              std::uint64_t per_page, std::chrono::steady_clock::time_point start);

}  // namespace halvex::search
