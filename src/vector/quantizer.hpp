// Binary quantiser: a fixed orthogonal rotation per dimension, sign codes and row norms.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector/vector_index.hpp"

namespace halvex::vector {

inline constexpr std::uint16_t kQuantizerMinDim = 64;

// The quantiser of `dim`; its rotation is computed once per dimension and shared.
index::BinaryQuantizer make_binary_quantizer(std::uint16_t dim);

struct QuantizedRows {
  std::vector<std::uint8_t> codes;  // n codes of (dim + 7) / 8 bytes
  std::vector<float> norms;         // n Euclidean norms
};

QuantizedRows quantize_vectors(const index::BinaryQuantizer& q, std::span<const float> vectors,
                               std::uint32_t n);

}  // namespace halvex::vector
