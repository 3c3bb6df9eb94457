// Candidate lists: a candidate set as ascending document numbers, optionally capped.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <vector>

namespace halvex::search {

// Plain relevance searches with prefix completions score at most this many candidates
// (the smallest document numbers) unless exhaustive_search is set.
inline constexpr std::uint64_t kCandidateCap = 50000;

std::vector<std::uint32_t> collect_candidates(const Roaring& candidates);
// The `cap` smallest document numbers of `candidates`, ascending.
std::vector<std::uint32_t> collect_candidates_capped(const Roaring& candidates, std::uint64_t cap);

}  // namespace halvex::search
