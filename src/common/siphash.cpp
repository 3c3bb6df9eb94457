// SipHash-c-d, 64-bit output, processed in 8-byte little-endian words.
#include "common/siphash.hpp"

#include <bit>

namespace halvex::common {
namespace {

// A working copy of the four state words. write() stores it back into the hasher, finish() does
// not, which is why hashing can go on afterwards.
struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The word enters v3 before the rounds and v0 after them; both halves are part of the algorithm.
  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Goes from the highest byte down, so p[0] ends lowest whatever the host's byte order: 01 02 and
// six zeros give 0x0201.
std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
  State s{v0_, v1_, v2_, v3_};
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  length_ += n;
  // Complete a pending partial word first.
  while (tail_len_ > 0 && n > 0) {
    // The byte lands just above those pending: with three held, it is shifted by 24 bits.
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      s.compress(tail_, c_rounds_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // Here either no input is left or no byte is pending, so whole words can skip tail_.
  for (; n >= 8; n -= 8, p += 8) s.compress(load_le(p), c_rounds_);
  for (std::size_t i = 0; i < n; ++i) {
    tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  // For the same reason the sum stays within 0..7.
  tail_len_ += n;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write_u64_le(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  write(b);
}

std::uint64_t SipHasher::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // Last word: the pending bytes with the total length (mod 256) in the top byte.
  s.compress(tail_ | (length_ << 56), c_rounds_);
  // Sets the final rounds apart from those that absorb input.
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher h(1, 3, k0, k1);
  h.write(bytes);
  return h.finish();
}

std::uint64_t siphash24(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher h(2, 4, k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace halvex::common
