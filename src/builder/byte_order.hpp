// Sorting strings by their bytes quickly: the first eight bytes compared as one integer,
// the rest only on a tie, in parallel on the caller's task arena.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "index/doc_column_strings.hpp"
#include "index/id_map.hpp"

namespace halvex::builder {

// Positions of `keys` in ascending byte order (as std::string_view compares); equal keys
// by position.
std::vector<std::uint32_t> byte_order(std::span<const std::string_view> keys);

// The id map of documents 0..n-1 with the ids of `ids` (the empty string past its end):
// what index::IdMap::build gives.
index::IdMap build_id_map(const index::StringPool& ids, std::uint32_t n);

}  // namespace halvex::builder
