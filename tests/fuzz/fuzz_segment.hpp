// A small segment of the fuzz schema for the search harnesses.
#pragma once

#include "index/index_segment.hpp"

namespace halvex::fuzz {

// Twelve documents of fuzz_schema(), built once.
const index::IndexSegment& fuzz_segment();

}  // namespace halvex::fuzz
