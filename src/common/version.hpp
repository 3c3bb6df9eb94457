// The running version text: reported by the health, debug and statistics answers and
// compared by the update check.
#pragma once

#include <string_view>

namespace halvex::common {

inline constexpr std::string_view kHalvexVersion = "0.6.1";

}  // namespace halvex::common
