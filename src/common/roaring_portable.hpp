// Roaring bitmaps in the portable serialization, read without trusting the bytes.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace halvex::common {

// Reads a bitmap that must fill `bytes` exactly. Reads never leave the buffer, and every
// container is checked (non-empty, values strictly increasing, runs inside the container, a
// bitset's stated count equal to its bits), so a damaged bitmap can neither produce a wrong set
// silently nor crash a later walk. Errors: ErrorKind::InvalidData "Invalid Roaring bitmap: {}".
Result<Roaring> read_roaring_portable(std::span<const std::uint8_t> bytes);

// The portable serialization of `bitmap`.
std::vector<std::uint8_t> write_roaring_portable(const Roaring& bitmap);

}  // namespace halvex::common
