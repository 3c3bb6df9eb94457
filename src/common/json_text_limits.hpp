// Limits of JSON text reading besides nesting (common::kJsonMaxDepth), and the measure a
// writer uses to keep its text inside them.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvex::common {

// The longest text a JSON reading takes: event offsets and lengths are 32-bit. Longer text
// fails with "input too large".
inline constexpr std::size_t kJsonMaxTextBytes = 0xfffffffeu;

// The deepest nesting of objects and arrays in `text`, which must be well-formed JSON (as a
// writer makes it); brackets inside strings do not count. 0 for a scalar.
std::size_t json_text_depth(std::string_view text);

}  // namespace halvex::common
