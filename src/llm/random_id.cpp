// random_id over getrandom(2).
#include "llm/random_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

// The throw below is meant to reach the terminate handler.
#pragma GCC diagnostic ignored "-Wterminate"

namespace halvex::llm {

std::string random_id() noexcept {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // Escapes a noexcept function: the terminate handler reports it as a panic.
    if (n <= 0) throw std::runtime_error("failed to generate random id");
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace halvex::llm
