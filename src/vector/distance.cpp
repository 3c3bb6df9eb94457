// Distance kernels: scalar loops and 256-bit (AVX2+FMA) and 512-bit (AVX-512F) kernels.
#include "vector/distance.hpp"

#include <atomic>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvex::vector {
namespace {

// Adds in index order into one sum, so the last bits can differ from the vector kernels, which
// group the additions differently. A `dim` of 0 gives 0.
float dot_scalar(const float* a, const float* b, std::size_t dim) {
  float s = 0;
  for (std::size_t i = 0; i < dim; ++i) s += a[i] * b[i];
  return s;
}

// The root is not taken: (1, 2) against (4, 6) gives 9 + 16 = 25. Ordering by the square is the
// same as ordering by the distance.
float l2_scalar(const float* a, const float* b, std::size_t dim) {
  float s = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

#if defined(__x86_64__)
// Halves the width at each step. For lanes 1 to 8 the two halves add to (6, 8, 10, 12), the upper
// pair folds onto the lower to give 16 and 20, and the last add gives 36.
__attribute__((target("avx2,fma"))) float hsum256(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// The target attribute lets this function use AVX2 and FMA whatever the flags for the rest of the
// build. It may therefore run only on a CPU that has both, which the dispatch through
// active_kernels() ensures.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b,
                                                   std::size_t dim) {
  // Four independent sums let the multiply-adds overlap in the pipeline; with a single sum each
  // would have to wait for the one before.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
         s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  // For dim = 108 this loop covers 96 elements in three passes, the next loop covers 8 more and
  // the scalar tail does the last 4. The unaligned loads put no alignment demand on the caller.
  for (; i + 32 <= dim; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= dim; i += 8) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  }
  // The order of these additions affects rounding; dot_avx2_rows repeats it and must change along
  // with it.
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < dim; ++i) s += a[i] * b[i];
  return s;
}

// Has the block structure of dot_avx2, but each difference is held in a register first because it
// is both factors of the multiply-add. l2_avx2_rows mirrors the order of operations here.
__attribute__((target("avx2,fma"))) float l2_avx2(const float* a, const float* b, std::size_t dim) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
         s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  for (; i + 8 <= dim; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_fmadd_ps(d, d, s0);
  }
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// One pass for cosine: dot, |a|^2 and |b|^2.
__attribute__((target("avx2,fma"))) float cosine_avx2(const float* a, const float* b,
                                                      std::size_t dim) {
  // One sum per quantity: the three chains already run side by side, so the loop steps by 8
  // without a wider block.
  __m256 d = _mm256_setzero_ps(), na = _mm256_setzero_ps(), nb = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    d = _mm256_fmadd_ps(x, y, d);
    na = _mm256_fmadd_ps(x, x, na);
    nb = _mm256_fmadd_ps(y, y, nb);
  }
  float sd = hsum256(d), sa = hsum256(na), sb = hsum256(nb);
  for (; i < dim; ++i) {
    sd += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // Multiplying the two roots, rather than taking the root of sa * sb, keeps that product from
  // overflowing or underflowing when the norms are extreme.
  const float den = std::sqrt(sa) * std::sqrt(sb);
  // A zero vector has no direction; returning 0 avoids the NaN that 0 / 0 would give.
  return den == 0 ? 0.0f : sd / den;
}

__attribute__((target("avx512f"))) float dot_avx512(const float* a, const float* b,
                                                    std::size_t dim) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i + 16 <= dim; i += 16) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  }
  // Fewer than 16 elements are left here, so the shift stays in range. For dim = 37, i is 32 and 5
  // remain: (1 << 5) - 1 = 31 selects the lowest five lanes. The other lanes read as zero and
  // their memory is not touched, so the load cannot run past the end of the array.
  if (i < dim) {
    const __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

__attribute__((target("avx512f"))) float l2_avx512(const float* a, const float* b,
                                                   std::size_t dim) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
  }
  // At most one pass is left after the 32-wide loop, and it adds to s0; the masked rest adds to
  // s1. l2_avx512_x4 keeps the same assignment.
  for (; i + 16 <= dim; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s0 = _mm512_fmadd_ps(d, d, s0);
  }
  if (i < dim) {
    const __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1);
    const __m512 d =
        _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
    // Masked-off lanes are zero in both inputs, so their difference adds nothing to the sum.
    s1 = _mm512_fmadd_ps(d, d, s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

__attribute__((target("avx512f"))) float cosine_avx512(const float* a, const float* b,
                                                       std::size_t dim) {
  __m512 d = _mm512_setzero_ps(), na = _mm512_setzero_ps(), nb = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    d = _mm512_fmadd_ps(x, y, d);
    na = _mm512_fmadd_ps(x, x, na);
    nb = _mm512_fmadd_ps(y, y, nb);
  }
  // The same mask serves both loads, so all three sums cover exactly the same elements, and no
  // scalar loop is needed after the reduction.
  if (i < dim) {
    const __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(m, a + i), y = _mm512_maskz_loadu_ps(m, b + i);
    d = _mm512_fmadd_ps(x, y, d);
    na = _mm512_fmadd_ps(x, x, na);
    nb = _mm512_fmadd_ps(y, y, nb);
  }
  const float den = std::sqrt(_mm512_reduce_add_ps(na)) * std::sqrt(_mm512_reduce_add_ps(nb));
  return den == 0 ? 0.0f : _mm512_reduce_add_ps(d) / den;
}

// The kernels above for several rows against one vector `a`: the same operations in the same
// order per row (so the same bits), with the rows' loads and sums interleaved.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void l2_avx2_rows(const float* a,
                                                                            const float* const* b,
                                                                            std::size_t dim,
                                                                            float* out) {
  // s[r][k] is row r's k-th partial sum and plays the part of s0 to s3 in l2_avx2. R is a
  // compile-time constant, so the small loops over rows and sums can be unrolled completely.
  __m256 s[R][4];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) s[r][k] = _mm256_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    // The block of `a` is loaded once and used for all R rows, which is the saving over R separate
    // calls.
    __m256 x[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) x[k] = _mm256_loadu_ps(a + i + 8 * k);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const __m256 d = _mm256_sub_ps(x[k], _mm256_loadu_ps(b[r] + i + 8 * k));
        s[r][k] = _mm256_fmadd_ps(d, d, s[r][k]);
      }
    }
  }
  // The 8-wide remainder goes to sum 0 alone, as in l2_avx2; spreading it over the other sums
  // would change the rounding.
  for (; i + 8 <= dim; i += 8) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b[r] + i));
      s[r][0] = _mm256_fmadd_ps(d, d, s[r][0]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float t =
        hsum256(_mm256_add_ps(_mm256_add_ps(s[r][0], s[r][1]), _mm256_add_ps(s[r][2], s[r][3])));
    // Each row starts its tail at the same `i`, so the index is copied to `j` and `i` is left
    // alone.
    for (std::size_t j = i; j < dim; ++j) {
      const float d = a[j] - b[r][j];
      t += d * d;
    }
    out[r] = t;
  }
}

// Works like l2_avx2_rows with products in place of squared differences, and follows dot_avx2 step
// by step. The results come out negated, which the name does not say.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void dot_avx2_rows(const float* a,
                                                                             const float* const* b,
                                                                             std::size_t dim,
                                                                             float* out) {
  __m256 s[R][4];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) s[r][k] = _mm256_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    __m256 x[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) x[k] = _mm256_loadu_ps(a + i + 8 * k);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        s[r][k] = _mm256_fmadd_ps(x[k], _mm256_loadu_ps(b[r] + i + 8 * k), s[r][k]);
      }
    }
  }
  for (; i + 8 <= dim; i += 8) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      s[r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b[r] + i), s[r][0]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float t =
        hsum256(_mm256_add_ps(_mm256_add_ps(s[r][0], s[r][1]), _mm256_add_ps(s[r][2], s[r][3])));
    for (std::size_t j = i; j < dim; ++j) t += a[j] * b[r][j];
    // The sign is flipped so that a larger inner product becomes a smaller distance, giving the
    // same "smaller is nearer" order as L2.
    out[r] = -t;
  }
}

__attribute__((target("avx2,fma"))) void l2_avx2_x4(const float* a, const float* const* b,
                                                    std::size_t dim, float* out) {
  // Two pairs rather than four rows at once: a pair needs 8 registers for sums and 4 for the block
  // of `a`, which fits the 16 that AVX2 has. Four rows would take all 16 for the sums alone.
  l2_avx2_rows<2>(a, b, dim, out);
  l2_avx2_rows<2>(a, b + 2, dim, out + 2);
}

__attribute__((target("avx2,fma"))) void neg_dot_avx2_x4(const float* a, const float* const* b,
                                                         std::size_t dim, float* out) {
  // The negation is already done inside dot_avx2_rows, so nothing is left to do here.
  dot_avx2_rows<2>(a, b, dim, out);
  dot_avx2_rows<2>(a, b + 2, dim, out + 2);
}

__attribute__((target("avx512f"))) void l2_avx512_x4(const float* a, const float* const* b,
                                                     std::size_t dim, float* out) {
  // Two sums for each of four rows make 8 registers, and AVX-512 has 32, so all four rows go
  // through in one pass. s0[r] and s1[r] match s0 and s1 of l2_avx512.
  __m512 s0[4], s1[4];
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) s0[r] = s1[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    const __m512 a0 = _mm512_loadu_ps(a + i), a1 = _mm512_loadu_ps(a + i + 16);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const __m512 d0 = _mm512_sub_ps(a0, _mm512_loadu_ps(b[r] + i));
      const __m512 d1 = _mm512_sub_ps(a1, _mm512_loadu_ps(b[r] + i + 16));
      s0[r] = _mm512_fmadd_ps(d0, d0, s0[r]);
      s1[r] = _mm512_fmadd_ps(d1, d1, s1[r]);
    }
  }
  for (; i + 16 <= dim; i += 16) {
    const __m512 a0 = _mm512_loadu_ps(a + i);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const __m512 d = _mm512_sub_ps(a0, _mm512_loadu_ps(b[r] + i));
      s0[r] = _mm512_fmadd_ps(d, d, s0[r]);
    }
  }
  // One mask fits all rows since they share `dim`. For dim = 20 the 16-wide loop leaves 4 elements
  // and m is 15.
  if (i < dim) {
    const __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1);
    const __m512 a0 = _mm512_maskz_loadu_ps(m, a + i);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const __m512 d = _mm512_sub_ps(a0, _mm512_maskz_loadu_ps(m, b[r] + i));
      s1[r] = _mm512_fmadd_ps(d, d, s1[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) out[r] = _mm512_reduce_add_ps(_mm512_add_ps(s0[r], s1[r]));
}

// Gives for each row the negated value of dot_avx512, with blocks, remainder and masked tail
// feeding the same sums as there. `b` must hold four row pointers and `out` must have room for
// four results.
__attribute__((target("avx512f"))) void neg_dot_avx512_x4(const float* a, const float* const* b,
                                                          std::size_t dim, float* out) {
  __m512 s0[4], s1[4];
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) s0[r] = s1[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    const __m512 a0 = _mm512_loadu_ps(a + i), a1 = _mm512_loadu_ps(a + i + 16);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      s0[r] = _mm512_fmadd_ps(a0, _mm512_loadu_ps(b[r] + i), s0[r]);
      s1[r] = _mm512_fmadd_ps(a1, _mm512_loadu_ps(b[r] + i + 16), s1[r]);
    }
  }
  for (; i + 16 <= dim; i += 16) {
    const __m512 a0 = _mm512_loadu_ps(a + i);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) s0[r] = _mm512_fmadd_ps(a0, _mm512_loadu_ps(b[r] + i), s0[r]);
  }
  // Skipped when `dim` is a multiple of 16, which also avoids building an empty mask.
  if (i < dim) {
    const __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1);
    const __m512 a0 = _mm512_maskz_loadu_ps(m, a + i);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      s1[r] = _mm512_fmadd_ps(a0, _mm512_maskz_loadu_ps(m, b[r] + i), s1[r]);
    }
  }
#pragma GCC unroll 4
  // Negated only after the reduction, so each value is exactly minus the single-row dot product.
  for (int r = 0; r < 4; ++r) out[r] = -_mm512_reduce_add_ps(_mm512_add_ps(s0[r], s1[r]));
}

// Tests from widest to narrowest and returns the first match. FMA is checked apart from AVX2
// because it is a separate CPU feature and the 256-bit kernels use both; the 512-bit multiply-adds
// belong to AVX-512F itself.
Kernels detect_kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Kernels::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Kernels::Avx2;
  return Kernels::Scalar;
}
#else
Kernels detect_kernels() { return Kernels::Scalar; }
#endif

// Walks the vectors three times, once for each norm and once for the dot product, and returns 0
// for a zero vector as the SIMD versions do.
float cosine_scalar(const float* a, const float* b, std::size_t dim) {
  const float den = std::sqrt(dot_scalar(a, a, dim)) * std::sqrt(dot_scalar(b, b, dim));
  return den == 0 ? 0.0f : dot_scalar(a, b, dim) / den;
}

// Must stay above `g_kernels`: variables in one source file are initialised from top to bottom,
// and the next line reads this one.
const Kernels kDetected = detect_kernels();
std::atomic<Kernels> g_kernels{kDetected};

}  // namespace

// Relaxed order is enough because the value stands alone; no other data is published through it.
Kernels active_kernels() { return g_kernels.load(std::memory_order_relaxed); }

bool simd_kernels_active() { return active_kernels() != Kernels::Scalar; }

// No value means back to the detected set. A request above what the CPU offers is lowered to it,
// so no kernel with unsupported instructions can be selected. The comparison depends on the
// enumerators being numbered from least to most demanding.
void force_kernels(std::optional<Kernels> kernels) {
  Kernels k = kernels.value_or(kDetected);
  if (static_cast<int>(k) > static_cast<int>(kDetected)) k = kDetected;
  g_kernels.store(k, std::memory_order_relaxed);
}

void force_scalar_kernels(bool scalar) {
  // Passing false does not restore an earlier forced choice; it goes back to the detected kernels.
  force_kernels(scalar ? std::optional<Kernels>(Kernels::Scalar) : std::nullopt);
}

// Chooses the kernel on each call, so a change by force_kernels takes effect at the next one. The
// scalar case leaves the switch and shares the final return with platforms that have no SIMD
// branch.
float dot_product(const float* a, const float* b, std::size_t dim) {
#if defined(__x86_64__)
  switch (active_kernels()) {
    case Kernels::Avx512:
      return dot_avx512(a, b, dim);
    case Kernels::Avx2:
      return dot_avx2(a, b, dim);
    case Kernels::Scalar:
      break;
  }
#endif
  return dot_scalar(a, b, dim);
}

float squared_l2(const float* a, const float* b, std::size_t dim) {
#if defined(__x86_64__)
  switch (active_kernels()) {
    case Kernels::Avx512:
      return l2_avx512(a, b, dim);
    case Kernels::Avx2:
      return l2_avx2(a, b, dim);
    case Kernels::Scalar:
      break;
  }
#endif
  return l2_scalar(a, b, dim);
}

// Returns the similarity itself, where larger is nearer; graph_distance_fn wraps the same kernels
// with the sign flipped.
float cosine_similarity(const float* a, const float* b, std::size_t dim) {
#if defined(__x86_64__)
  switch (active_kernels()) {
    case Kernels::Avx512:
      return cosine_avx512(a, b, dim);
    case Kernels::Avx2:
      return cosine_avx2(a, b, dim);
    case Kernels::Scalar:
      break;
  }
#endif
  return cosine_scalar(a, b, dim);
}

namespace {

// The kernel is a template argument, not a runtime one, so each instance is an ordinary function
// whose address fits GraphDistanceFn and which can call its kernel directly.
template <float (*F)(const float*, const float*, std::size_t)>
float negated(const float* a, const float* b, std::size_t dim) {
  return -F(a, b, dim);
}

}  // namespace

namespace {

// Gives the four-row signature to kernels that have no interleaved version: cosine at every level,
// and all metrics in scalar mode.
template <GraphDistanceFn F>
void four_rows(const float* a, const float* const* b, std::size_t dim, float* out) {
  for (int r = 0; r < 4; ++r) out[r] = F(a, b[r], dim);
}

}  // namespace

// The choice is made once, here. A pointer already handed out keeps its kernel even if
// force_kernels is called later, so a caller that must see the change has to ask again.
GraphDistance4Fn graph_distance4_fn(schema::VecDist kind) {
  const Kernels k = active_kernels();
#if defined(__x86_64__)
  if (k == Kernels::Avx512) {
    if (kind == schema::VecDist::L2) return &l2_avx512_x4;
    // Any kind other than L2 and Ip ends up as cosine, in every branch of this function.
    return kind == schema::VecDist::Ip ? &neg_dot_avx512_x4 : &four_rows<&negated<cosine_avx512>>;
  }
  if (k == Kernels::Avx2) {
    if (kind == schema::VecDist::L2) return &l2_avx2_x4;
    return kind == schema::VecDist::Ip ? &neg_dot_avx2_x4 : &four_rows<&negated<cosine_avx2>>;
  }
#endif
  (void)k;
  // Reached in scalar mode and on platforms without the SIMD branches above.
  if (kind == schema::VecDist::L2) return &four_rows<&l2_scalar>;
  return kind == schema::VecDist::Ip ? &four_rows<&negated<dot_scalar>>
                                     : &four_rows<&negated<cosine_scalar>>;
}

// Single-row counterpart of graph_distance4_fn, with the same kernel and sign for each kind, so
// distances from the two can be compared. Fetch both under the same kernel setting, as another
// level may round differently.
GraphDistanceFn graph_distance_fn(schema::VecDist kind) {
  const Kernels k = active_kernels();
#if defined(__x86_64__)
  if (k == Kernels::Avx512) {
    if (kind == schema::VecDist::L2) return &l2_avx512;
    return kind == schema::VecDist::Ip ? &negated<dot_avx512> : &negated<cosine_avx512>;
  }
  if (k == Kernels::Avx2) {
    if (kind == schema::VecDist::L2) return &l2_avx2;
    return kind == schema::VecDist::Ip ? &negated<dot_avx2> : &negated<cosine_avx2>;
  }
#endif
  (void)k;
  if (kind == schema::VecDist::L2) return &l2_scalar;
  return kind == schema::VecDist::Ip ? &negated<dot_scalar> : &negated<cosine_scalar>;
}

// Unlike the graph functions, this does not negate: for Cosine and Ip a larger result is nearer,
// for L2 a smaller one. For example, (1, 0) against (2, 0) gives 1 for Cosine, 2 for Ip and 1 for
// L2.
float vector_metric_distance(schema::VecDist kind, const float* a, const float* b,
                             std::size_t dim) {
  switch (kind) {
    case schema::VecDist::Cosine:
      return cosine_similarity(a, b, dim);
    case schema::VecDist::Ip:
      return dot_product(a, b, dim);
    // Leaves the switch so that the L2 return also serves as the function's final return.
    case schema::VecDist::L2:
      break;
  }
  return squared_l2(a, b, dim);
}

}  // namespace halvex::vector
