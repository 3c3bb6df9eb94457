// HNSW graph: levels, construction (sequential below 2000 nodes, parallel above) and the two
// search operations.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <span>
#include <utility>
#include <vector>

#include "vector/vector_index.hpp"

namespace halvex::vector {

using index::HnswGraph;

// A (node, graph distance) pair.
struct Neighbour {
  std::uint32_t node = 0;
  float distance = 0;
};

// Strict order of (distance, node): NaN distances are the farthest, ties by node number.
inline bool closer(const Neighbour& a, const Neighbour& b) {
  const bool an = a.distance != a.distance, bn = b.distance != b.distance;
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.node < b.node;
}

inline constexpr std::uint32_t kParallelBuildNodes = 2000;

// Level of node i (node 0 is always 8, every other node 7 or less).
std::uint32_t node_level(std::uint32_t i);

// The graph over the rows of `vectors` (n rows of dim) named by `nodes` (ascending; nullptr:
// every row). Node numbers are row numbers; rows outside `nodes` have empty lists.
HnswGraph build_hnsw_graph(std::span<const float> vectors, std::uint32_t n, std::uint16_t dim,
                           schema::VecDist metric, const Roaring* nodes = nullptr);

// What a search reads: the graph and the matrix it was built over.
struct GraphView {
  const HnswGraph* graph = nullptr;
  const float* vectors = nullptr;
  std::uint16_t dim = 0;
  schema::VecDist metric = schema::VecDist::L2;
};

Neighbour greedy_closest(const GraphView& g, std::size_t layer, std::uint32_t start,
                         const float* query);

// Up to ef pairs sorted by closeness; only nodes of `filter` (when given), except the start.
std::vector<Neighbour> search_layer(const GraphView& g, std::uint32_t start, const float* query,
                                    std::size_t ef, std::size_t layer, const Roaring* filter);

// Descends from the entry point and searches layer 0 with max(ef, k); empty for an empty graph.
std::vector<Neighbour> knn_search(const GraphView& g, const float* query, std::size_t k,
                                  std::size_t ef, const Roaring* filter);

// select_neighbors: at most m of `candidates` (sorted by distance from `base`).
std::vector<std::uint32_t> select_neighbors(std::span<const Neighbour> candidates, std::size_t m,
                                            const float* vectors, std::uint16_t dim,
                                            schema::VecDist metric);

}  // namespace halvex::vector
