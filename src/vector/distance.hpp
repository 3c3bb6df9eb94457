// Vector distances: the metric values and the graph distance (smaller is closer), with the
// kernel (AVX-512, AVX2+FMA or scalar) chosen once per process.
#pragma once

#include <cstddef>
#include <optional>

#include "schema/field_type.hpp"

namespace halvex::vector {

float dot_product(const float* a, const float* b, std::size_t dim);
float squared_l2(const float* a, const float* b, std::size_t dim);
// dot / (|a| |b|), 0 when a norm is 0.
float cosine_similarity(const float* a, const float* b, std::size_t dim);

// cosine: dot / (|a| |b|) (0 when a norm is 0); ip: dot; l2: squared Euclidean distance.
float vector_metric_distance(schema::VecDist kind, const float* a, const float* b, std::size_t dim);

// l2 as it is, the negated value for cosine and ip.
inline float graph_distance(schema::VecDist kind, const float* a, const float* b, std::size_t dim) {
  const float v = vector_metric_distance(kind, a, b, dim);
  return kind == schema::VecDist::L2 ? v : -v;
}

using GraphDistanceFn = float (*)(const float*, const float*, std::size_t);
// graph_distance for `kind` with the kernels active now, for hot loops.
GraphDistanceFn graph_distance_fn(schema::VecDist kind);

// graph_distance_fn(kind) from `a` to the four rows b[0..3] at once, bit for bit the same.
using GraphDistance4Fn = void (*)(const float* a, const float* const* b, std::size_t dim,
                                  float* out);
GraphDistance4Fn graph_distance4_fn(schema::VecDist kind);

enum class Kernels { Scalar, Avx2, Avx512 };

Kernels active_kernels();
// True when AVX2+FMA or AVX-512 kernels are in use.
bool simd_kernels_active();
// Test seams: use `kernels` (never above what the CPU has; nullopt restores the detected
// choice); force_scalar_kernels(true) is force_kernels(Scalar).
void force_kernels(std::optional<Kernels> kernels);
void force_scalar_kernels(bool scalar);

}  // namespace halvex::vector
