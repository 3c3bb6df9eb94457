// Multi-way union of document sets, with a dense path for many small sets.
#pragma once

#include <roaring/roaring.hh>
#include <span>

namespace halvex::filter {

// The union of `parts` (non-null) as a fresh bitmap. Many small sets, such as the per-key
// sets of a numeric range over a field of mostly distinct values, are united through one
// dense bit array instead of container by container: a range over 90000 keys of about ten
// documents each takes a few milliseconds instead of about a hundred.
Roaring union_of(std::span<const Roaring* const> parts);

}  // namespace halvex::filter
