// UTF-8 validation and lossy conversion of byte strings.
#pragma once

#include <string>
#include <string_view>

namespace halvex::common {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace halvex::common
