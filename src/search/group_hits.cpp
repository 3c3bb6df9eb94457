// The grouped page turned into GroupedHit values.
#include "search/group_hits.hpp"

namespace halvex::search {

// Turns each finished group into a response group in the same order; keys are moved out, so the
// caller must not read them from `groups` afterwards.
std::vector<GroupedHit> build_grouped_hits(std::span<FinishedGroup> groups,
                                           const HitContext& ctx) {
  std::vector<GroupedHit> out;
  out.reserve(groups.size());
  for (FinishedGroup& g : groups) {
    GroupedHit gh;
    gh.group_key = std::move(g.key);
    gh.found = g.found;
    gh.hits = build_hits(g.hits, ctx);
    out.push_back(std::move(gh));
  }
  return out;
}

}  // namespace halvex::search
