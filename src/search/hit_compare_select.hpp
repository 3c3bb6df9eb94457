// select_top_hits: the ordered page of candidates under a sort clause list.
//
// Strategies: a single field clause with a sort index walks the precomputed order or selects
// on ranks; a single geo clause walks the R*-tree nearest-first (ascending) or keeps the K
// farthest (descending); a single decay clause and a scored search without clauses keep the K
// best in a bounded heap; no clause without scores takes the highest document numbers; any
// other list sorts with HitComparator after a partial selection of the first K.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "search/hit_compare.hpp"

namespace halvex::search {

struct TopHitsRequest {
  const Roaring* candidates = nullptr;
  std::span<const SortSpec> specs;
  std::span<const float> scores;  // by document number; missing entries read as 0
  bool scored = false;            // the scores come from a text or vector query
  std::uint64_t page = 1;         // K = page x per_page, offset = (page - 1) x per_page
  std::uint64_t per_page = 10;
  SortSource source;
  const VectorDistanceMap* vector_distances = nullptr;  // may be null
  const JoinSortKeys* join = nullptr;                   // null: no join context
};

// The documents at positions offset..K-1 of the candidates' order, each with its score (0 on
// the unscored default path). At most per_page of them; empty with per_page 0 or an offset
// past the end. Reads only; runs on the calling thread.
std::vector<ScoredDoc> select_top_hits(const TopHitsRequest& request);

// Saturating helpers for the page window.
std::uint64_t window_end(std::uint64_t page, std::uint64_t per_page);     // K
std::uint64_t window_offset(std::uint64_t page, std::uint64_t per_page);  // (page - 1) x per_page

}  // namespace halvex::search
