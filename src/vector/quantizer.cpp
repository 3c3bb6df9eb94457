// Rotation by seeded Box-Muller and modified Gram-Schmidt; codes and norms per row.
#include "vector/quantizer.hpp"

#include <tbb/parallel_for.h>

#include <cmath>
#include <map>
#include <mutex>

namespace halvex::vector {
namespace {

// Builds a dim x dim rotation and turns rows into sign codes. Draws that depend on their index
// alone become uniforms, then Gaussian entries, and the rows are made orthonormal one after
// another. make_binary_quantizer keeps the matrix in a cache under a lock; quantize_vectors reads
// it without one, from parallel tasks.
std::uint64_t splitmix_draw(std::uint64_t j) {
  std::uint64_t z = 42 + j * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Keeps the top 24 bits, which a float holds exactly, so the result lies in [0, 1) and cannot
// round up to 1.
float uniform(std::uint64_t j) {
  return static_cast<float>(splitmix_draw(j) >> 40) * (1.0f / 16777216.0f);
}

std::vector<float> compute_rotation(std::uint16_t dim) {
  const std::size_t d = dim;
  std::vector<float> m(d * d);
  for (std::size_t e = 0; e < d * d; ++e) {
    const float u1 = uniform(2 * e + 2);
    const float u2 = uniform(2 * e + 3);
    // uniform can return 0, whose logarithm is infinite; the floor of 1e-10 keeps the entry
    // finite.
    m[e] = std::sqrt(-2.0f * std::log(std::max(u1, 1e-10f))) * std::cos(6.2831855f * u2);
  }
  for (std::size_t i = 0; i < d; ++i) {
    float* ri = m.data() + i * d;
    for (std::size_t r = 0; r < i; ++r) {
      const float* rr = m.data() + r * d;
      float dot = 0;
      for (std::size_t k = 0; k < d; ++k) dot += ri[k] * rr[k];
      // Subtracting at once lets the next dot see the reduced row, which loses less precision than
      // projecting the original.
      for (std::size_t k = 0; k < d; ++k) ri[k] -= dot * rr[k];
    }
    float norm = 0;
    for (std::size_t k = 0; k < d; ++k) norm += ri[k] * ri[k];
    norm = std::sqrt(norm);
    if (norm > 1e-10f) {
      for (std::size_t k = 0; k < d; ++k) ri[k] /= norm;
    }
  }
  return m;
}

}  // namespace

index::BinaryQuantizer make_binary_quantizer(std::uint16_t dim) {
  static std::mutex mutex;
  static std::map<std::uint16_t, std::shared_ptr<const std::vector<float>>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[dim];
  if (!slot) slot = std::make_shared<const std::vector<float>>(compute_rotation(dim));
  return index::BinaryQuantizer{slot, dim};
}

QuantizedRows quantize_vectors(const index::BinaryQuantizer& q, std::span<const float> vectors,
                               std::uint32_t n) {
  const std::size_t d = q.dim;
  const std::size_t code_bytes = (d + 7) / 8;
  QuantizedRows out;
  out.codes.assign(std::size_t{n} * code_bytes, 0);
  out.norms.assign(n, 0.0f);
  const float* rot = q.rotation->data();
  tbb::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t r) {
    const float* x = vectors.data() + std::size_t{r} * d;
    std::uint8_t* code = out.codes.data() + std::size_t{r} * code_bytes;
    for (std::size_t j = 0; j < d; ++j) {
      float y = 0;
      for (std::size_t k = 0; k < d; ++k) y += rot[j * d + k] * x[k];
      // With d = 10 a code has 2 bytes, and j = 9 sets bit 1 of the second. Bits are ORed in, so
      // codes must start zeroed.
      if (y >= 0) code[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
    }
    float s = 0;
    for (std::size_t k = 0; k < d; ++k) s += x[k] * x[k];
    out.norms[r] = std::sqrt(s);
  });
  return out;
}

}  // namespace halvex::vector
