// Result assembly helpers.
#include "search/result_assembly.hpp"

#include <algorithm>

#include "search/hit_compare_select.hpp"

namespace halvex::search {

// Small stateless steps that turn ranked candidates into response figures: a capped count, one
// page of entries and the elapsed time. Only the empty response builds on another of them, taking
// its timing from fill_search_time. A limit of 0 is still a limit and gives 0.
std::uint64_t found_count(std::uint64_t candidates, std::optional<std::uint64_t> limit_hits) {
  return limit_hits ? std::min(candidates, *limit_hits) : candidates;
}

std::vector<ScoredDoc> page_window(std::span<const ScoredDoc> ranked, std::uint64_t page,
                                   std::uint64_t per_page) {
  const std::uint64_t offset = window_offset(page, per_page);
  if (per_page == 0 || offset >= ranked.size()) return {};
  // Capping per_page at the list size first keeps the sum from wrapping for a huge per_page. With
  // 25 entries, page 3 and per_page 10, offset is 20 and end is min(25, 30) = 25, so five entries
  // return.
  const std::uint64_t end = std::min<std::uint64_t>(
      ranked.size(), offset + std::min<std::uint64_t>(per_page, ranked.size()));
  return {ranked.begin() + static_cast<std::ptrdiff_t>(offset),
          ranked.begin() + static_cast<std::ptrdiff_t>(end)};
}

void fill_search_time(SearchResponse& response, std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A negative duration cast to unsigned would become a huge number.
  if (now < start) {
    response.search_time_ms = 0;
    response.search_time_us = 0;
    return;
  }
  const auto elapsed = now - start;
  // Both figures truncate the same reading: 1999 us is stored as 1 ms and 1999 us.
  response.search_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  response.search_time_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

SearchResponse empty_response(bool grouped, std::uint64_t out_of, std::uint64_t page,
                              std::uint64_t per_page, std::chrono::steady_clock::time_point start) {
  SearchResponse r;
  r.kind = grouped ? SearchResponse::Kind::Grouped : SearchResponse::Kind::Ungrouped;
  r.out_of = out_of;
  r.page = page;
  r.per_page = per_page;
  fill_search_time(r, start);
  return r;
}

}  // namespace halvex::search
