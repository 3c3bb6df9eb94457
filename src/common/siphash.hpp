// SipHash with 64-bit output: SipHash-1-3 (cache keys) and SipHash-2-4, keyed by two u64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvex::common {

// Incremental SipHash-c-d: feed bytes with write(), any split gives the same result.
class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes) {
    write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  void write_u8(std::uint8_t byte) { write({&byte, 1}); }
  // Eight bytes, little-endian.
  void write_u64_le(std::uint64_t value);

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  int c_rounds_, d_rounds_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t tail_len_ = 0;  // 0..7
  std::uint64_t length_ = 0;  // total bytes written
};

inline SipHasher siphash13_hasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return SipHasher(1, 3, k0, k1);
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);
std::uint64_t siphash24(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);
inline std::uint64_t siphash13(std::string_view s, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash13({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, k0, k1);
}
inline std::uint64_t siphash24(std::string_view s, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash24({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, k0, k1);
}

}  // namespace halvex::common
