// The union of many posting bitmaps at once.
#pragma once

#include <roaring/roaring.hh>
#include <span>

namespace halvex::search {

// The union of `bitmaps` as roaring_bitmap_or_many makes it (the same containers in the same
// forms), its bit counts taken by the hardware instruction when the CPU has it.
Roaring union_of_bitmaps(std::span<const Roaring* const> bitmaps);

}  // namespace halvex::search
