// The per-field maps of a segment: hash maps keyed by the 16-bit field id.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>

namespace halvex::index {

template <class T>
using FieldMap = absl::flat_hash_map<std::uint16_t, T>;

}  // namespace halvex::index
