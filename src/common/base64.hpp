// Strict Base64: standard alphabet ("+", "/"), "=" padding required, canonical form only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvex::common {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Decodes the canonical encoding only: a length that is a multiple of four, "=" only as one
// or two final characters of the last group, no whitespace, zero unused bits in the last
// symbol. Errors (ErrorKind::InvalidData): "Invalid input length {}", "Invalid byte {},
// offset {}" (the byte as a number), "Invalid padding", "Invalid last symbol {}, offset {}".
Result<std::string> base64_decode(std::string_view text);

}  // namespace halvex::common
