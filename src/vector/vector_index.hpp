// VectorIndex: the vectors, HNSW graph and binary quantiser output of one vector field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <vector>

#include "schema/field_type.hpp"

namespace halvex::index {

// One layer of a built graph: node v's neighbours are neighbours[v * stride, v * stride +
// counts[v]).
struct HnswLayer {
  std::vector<std::uint32_t> neighbours;
  std::vector<std::uint16_t> counts;
  std::uint64_t stride = 0;
};

struct HnswGraph {
  std::vector<HnswLayer> layers;  // layer 0 first
  std::optional<std::uint32_t> entry_point;
  std::uint64_t max_level = 0;
  std::uint64_t m = 16;
  std::uint64_t m0 = 32;
  std::uint64_t ef_construction = 200;
};

struct BinaryQuantizer {
  std::shared_ptr<const std::vector<float>> rotation;  // dim x dim, row-major
  std::uint16_t dim = 0;
};

struct VectorIndex {
  std::vector<float> vectors;  // n rows of dim values
  HnswGraph graph;
  std::optional<BinaryQuantizer> quantizer;
  std::optional<std::vector<std::uint8_t>> codes;
  std::optional<std::vector<float>> norms;
  std::uint16_t dim = 0;
  schema::VecDist vec_dist = schema::VecDist::Cosine;
  schema::VecDist metric = schema::VecDist::Cosine;
  // Rows whose document holds exactly `dim` values; only these are graph nodes or scanned.
  // Derived from the document store at build and at load.
  Roaring present;

  std::uint32_t rows() const {
    return dim == 0 ? 0 : static_cast<std::uint32_t>(vectors.size() / dim);
  }
  const float* row(std::uint32_t r) const { return vectors.data() + std::size_t{r} * dim; }
};

}  // namespace halvex::index
