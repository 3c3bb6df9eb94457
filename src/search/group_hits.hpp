// The grouped page turned into GroupedHit values with complete hits.
#pragma once

#include <span>
#include <vector>

#include "search/grouping.hpp"
#include "search/hit_assembly.hpp"
#include "search/search_response.hpp"

namespace halvex::search {

// Each group's ScoredDocs become SearchHits (build_hit; a document the store does not return
// is dropped); key and found are carried over, order kept.
std::vector<GroupedHit> build_grouped_hits(std::span<FinishedGroup> groups, const HitContext& ctx);

}  // namespace halvex::search
