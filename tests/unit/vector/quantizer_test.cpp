// Binary quantiser: code sizes, padding bits, zero rows, shared rotation.
#include "vector/quantizer.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace halvex::vector {
namespace {

TEST(BinaryQuantizer, CodesNormsAndRotation) {
  const index::BinaryQuantizer q = make_binary_quantizer(100);
  ASSERT_EQ(q.rotation->size(), 100u * 100u);
  EXPECT_EQ(make_binary_quantizer(100).rotation, q.rotation);  // computed once per dim
  // Rows are orthonormal.
  for (std::size_t i = 0; i < 100; i += 33) {
    for (std::size_t j = 0; j < 100; j += 17) {
      float dot = 0;
      for (std::size_t k = 0; k < 100; ++k)
        dot += (*q.rotation)[i * 100 + k] * (*q.rotation)[j * 100 + k];
      EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-4f) << i << "," << j;
    }
  }
  std::vector<float> rows(200, 0.0f);
  for (std::size_t k = 0; k < 100; ++k) rows[100 + k] = 0.5f;
  const QuantizedRows out = quantize_vectors(q, rows, 2);
  ASSERT_EQ(out.codes.size(), 26u);                                    // 13 bytes per row
  for (std::size_t b = 0; b < 12; ++b) EXPECT_EQ(out.codes[b], 0xFF);  // zero row: all set
  EXPECT_EQ(out.codes[12], 0x0F);                                      // the 4 bits past dim stay 0
  EXPECT_EQ(out.codes[25] & 0xF0, 0);
  EXPECT_EQ(out.norms[0], 0.0f);
  EXPECT_NEAR(out.norms[1], 5.0f, 1e-5f);
}

}  // namespace
}  // namespace halvex::vector
