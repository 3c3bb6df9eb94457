// Roaring bitmaps in the portable serialization, read without trusting the bytes.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace halvex::common {

// Reads a bitmap that must fill `bytes` exactly. Reads never leave the buffer, and the
// values are checked to be strictly increasing with the stated cardinality, so a damaged
// container cannot produce a wrong set silently. Errors: ErrorKind::InvalidData
// "Invalid Roaring bitmap: {}".
Result<Roaring> read_roaring_portable(std::span<const std::uint8_t> bytes);

// The portable serialization of `bitmap`.
std::vector<std::uint8_t> write_roaring_portable(const Roaring& bitmap);

}  // namespace halvex::common
