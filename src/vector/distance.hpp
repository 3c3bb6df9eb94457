// Vector distances: the metric values and the graph distance (smaller is closer), with the
// kernel (AVX2+FMA or scalar) chosen once per process.
#pragma once

#include <cstddef>

#include "schema/field_type.hpp"

namespace halvex::vector {

float dot_product(const float* a, const float* b, std::size_t dim);
float squared_l2(const float* a, const float* b, std::size_t dim);

// cosine: dot / (|a| |b|) (0 when a norm is 0); ip: dot; l2: squared Euclidean distance.
float vector_metric_distance(schema::VecDist kind, const float* a, const float* b, std::size_t dim);

// l2 as it is, the negated value for cosine and ip.
inline float graph_distance(schema::VecDist kind, const float* a, const float* b, std::size_t dim) {
  const float v = vector_metric_distance(kind, a, b, dim);
  return kind == schema::VecDist::L2 ? v : -v;
}

// True when the AVX2+FMA kernels are in use.
bool simd_kernels_active();
// Test seam: forces the scalar kernels (true) or restores the detected choice (false).
void force_scalar_kernels(bool scalar);

}  // namespace halvex::vector
