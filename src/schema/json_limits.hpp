// Limits that every walk over client JSON respects.
#pragma once

#include <cstddef>

namespace halvex::schema {

// Deepest object nesting a document walk descends into; deeper input is refused.
inline constexpr std::size_t kMaxJsonDepth = 64;

}  // namespace halvex::schema
