// The union answer of a multi-search: the searches' hits pooled, sorted by text_match and cut
// to one page.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvex::search {

// Highest `text_match` first, stable. A hit's key is its `text_match` when that is a
// non-negative integer, else 0.
void sort_hits_by_text_match(std::vector<boost::json::value>& hits);

// found and out_of summed (non-negative integers only), hits pooled from every answer in order
// and sorted, the window of `page` (from 1) of `per_page` hits (a start past the range of
// 64 bits saturates: an empty window), request_params collected as union_request_params.
// `limit_hits` (a scoped key's) bounds the union as a whole: the pool keeps its best
// `limit_hits` hits and `found` is at most that.
boost::json::object multi_search_union_answer(
    std::span<const boost::json::value> answers, std::uint64_t page, std::uint64_t per_page,
    std::uint64_t search_time_ms, std::optional<std::uint64_t> limit_hits = std::nullopt);

}  // namespace halvex::search
