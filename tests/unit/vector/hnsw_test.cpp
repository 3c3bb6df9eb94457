// HNSW graph: levels, layout, reproducible builds, recall against brute force, kernels.
#include "vector/hnsw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "vector/distance.hpp"

namespace halvex::vector {
namespace {

using schema::VecDist;

std::vector<float> random_rows(std::uint32_t seed, std::size_t n, std::size_t dim) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& v : out) v = nd(rng);
  return out;
}

std::vector<std::uint32_t> brute_force(const std::vector<float>& rows, std::size_t dim,
                                       const float* q, std::size_t k, VecDist metric) {
  std::vector<Neighbour> all;
  for (std::uint32_t i = 0; i < rows.size() / dim; ++i) {
    all.push_back({i, graph_distance(metric, q, rows.data() + i * dim, dim)});
  }
  std::sort(all.begin(), all.end(), closer);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].node);
  return out;
}

TEST(HnswGraph, LevelsPutNodeZeroOnTopOfNineLayers) {
  EXPECT_EQ(node_level(0), 8u);
  for (std::uint32_t i = 1; i < 100000; ++i) ASSERT_LE(node_level(i), 7u) << i;

  const std::vector<float> one = {1, 2, 3};
  const HnswGraph g = build_hnsw_graph(one, 1, 3, VecDist::L2);
  ASSERT_TRUE(g.entry_point);
  EXPECT_EQ(*g.entry_point, 0u);
  EXPECT_EQ(g.max_level, 8u);
  ASSERT_EQ(g.layers.size(), 9u);
  EXPECT_EQ(g.layers[0].stride, 32u);
  EXPECT_EQ(g.layers[1].stride, 16u);
  EXPECT_EQ(g.layers[0].counts[0], 0u);
  const GraphView view{&g, one.data(), 3, VecDist::L2};
  const auto found = knn_search(view, one.data(), 5, 10, nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].node, 0u);

  const HnswGraph empty = build_hnsw_graph({}, 0, 3, VecDist::L2);
  EXPECT_FALSE(empty.entry_point);
  EXPECT_TRUE(empty.layers.empty());
}

TEST(HnswGraph, SequentialBuildIsReproducibleAndListsFitStrides) {
  const std::size_t n = 1999, dim = 8;
  const std::vector<float> rows = random_rows(7, n, dim);
  const HnswGraph a = build_hnsw_graph(rows, n, dim, VecDist::L2);
  const HnswGraph b = build_hnsw_graph(rows, n, dim, VecDist::L2);
  ASSERT_EQ(a.layers.size(), b.layers.size());
  for (std::size_t l = 0; l < a.layers.size(); ++l) {
    EXPECT_EQ(a.layers[l].neighbours, b.layers[l].neighbours) << l;
    EXPECT_EQ(a.layers[l].counts, b.layers[l].counts) << l;
    for (std::size_t v = 0; v < n; ++v) {
      ASSERT_LE(a.layers[l].counts[v], a.layers[l].stride);
      if (node_level(static_cast<std::uint32_t>(v)) < l) ASSERT_EQ(a.layers[l].counts[v], 0u);
    }
  }
}

TEST(HnswGraph, RecallAgainstBruteForce) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("recall test seed %u\n", seed);
  const std::size_t n = 3000, dim = 16, k = 10, queries = 100;
  const std::vector<float> rows = random_rows(seed, n, dim);
  const std::vector<float> qs = random_rows(seed + 1, queries, dim);
  for (VecDist metric : {VecDist::L2, VecDist::Ip}) {
    const HnswGraph g = build_hnsw_graph(rows, n, dim, metric);  // parallel above 2000
    const GraphView view{&g, rows.data(), dim, metric};
    std::size_t hit = 0;
    for (std::size_t q = 0; q < queries; ++q) {
      const float* query = qs.data() + q * dim;
      const auto want = brute_force(rows, dim, query, k, metric);
      const auto got = knn_search(view, query, k, 100, nullptr);
      for (std::size_t i = 0; i < k && i < got.size(); ++i) {
        hit += std::count(want.begin(), want.end(), got[i].node);
      }
    }
    const double recall = static_cast<double>(hit) / (queries * k);
    EXPECT_GE(recall, 0.95) << "seed " << seed << " metric " << int(metric);
  }
}

TEST(HnswGraph, FilterAndAbsentRows) {
  const std::size_t n = 500, dim = 4;
  const std::vector<float> rows = random_rows(3, n, dim);
  Roaring nodes;
  for (std::uint32_t i = 1; i < n; i += 2) nodes.add(i);  // node 0 is not a node
  const HnswGraph g = build_hnsw_graph(rows, n, dim, VecDist::L2, &nodes);
  ASSERT_TRUE(g.entry_point);
  EXPECT_EQ(*g.entry_point % 2, 1u);
  const GraphView view{&g, rows.data(), dim, VecDist::L2};
  Roaring filter;
  for (std::uint32_t i = 1; i < n; i += 6) filter.add(i);
  const auto found = knn_search(view, rows.data() + 7 * dim, 10, 200, &filter);
  std::size_t outside = 0;
  for (const Neighbour& nb : found) {
    ASSERT_EQ(nb.node % 2, 1u);
    if (!filter.contains(nb.node)) ++outside;
  }
  EXPECT_LE(outside, 1u);  // only the start node may sit outside the filter
}

TEST(Distance, SimdKernelsMatchScalar) {
  const std::vector<float> rows = random_rows(11, 2, 203);
  const float* a = rows.data();
  const float* b = rows.data() + 203;
  for (std::size_t dim : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 203u}) {
    force_kernels(Kernels::Scalar);
    const float ip_s = dot_product(a, b, dim), l2_s = squared_l2(a, b, dim),
                cos_s = cosine_similarity(a, b, dim);
    for (Kernels k : {Kernels::Avx2, Kernels::Avx512}) {
      force_kernels(k);  // capped at what this CPU has
      EXPECT_NEAR(dot_product(a, b, dim), ip_s, 1e-4f * (1 + std::fabs(ip_s))) << dim;
      EXPECT_NEAR(squared_l2(a, b, dim), l2_s, 1e-4f * (1 + l2_s)) << dim;
      EXPECT_NEAR(cosine_similarity(a, b, dim), cos_s, 1e-5f) << dim;
    }
    force_kernels(std::nullopt);
  }
  const float z[3] = {0, 0, 0}, x[3] = {3, 4, 0};
  for (Kernels k : {Kernels::Scalar, Kernels::Avx2, Kernels::Avx512}) {
    force_kernels(k);
    EXPECT_EQ(vector_metric_distance(VecDist::Cosine, z, x, 3), 0.0f);
  }
  force_kernels(std::nullopt);
  EXPECT_EQ(vector_metric_distance(VecDist::L2, z, x, 3), 25.0f);
  EXPECT_EQ(graph_distance(VecDist::Ip, x, x, 3), -25.0f);
}

}  // namespace
}  // namespace halvex::vector
