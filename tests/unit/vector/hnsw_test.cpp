// HNSW graph: levels, layout, reproducible builds, recall against brute force, kernels.
#include "vector/hnsw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>
#include <random>
#include <set>

#include "vector/distance.hpp"

namespace halvex::vector {
namespace {

using schema::VecDist;

// Rows lie end to end, row r starting at r * dim. One seed gives the same rows on each run with
// the same standard library, which the reproducibility checks rely on.
std::vector<float> random_rows(std::uint32_t seed, std::size_t n, std::size_t dim) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& v : out) v = nd(rng);
  return out;
}

// Scores each row and sorts them all, giving the exact answer that recall is measured against.
// Returns fewer than k ids when there are fewer rows.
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

// The layer search written plainly (ordered sets, closer()), to hold the fast one to.
std::vector<Neighbour> reference_layer_search(const GraphView& g, std::uint32_t start,
                                              const float* q, std::size_t ef, std::size_t layer,
                                              const Roaring* filter) {
  const index::HnswLayer& l = g.graph->layers[layer];
  const auto dist = [&](std::uint32_t u) {
    return graph_distance(g.metric, q, g.vectors + std::size_t{u} * g.dim, g.dim);
  };
  // Both sets are ordered by closer(), so begin() is the nearest and rbegin() the farthest. Ties
  // must be broken by node: a set treats elements that compare equal as one and would drop the
  // second of two equally distant nodes.
  const auto less = [](const Neighbour& a, const Neighbour& b) { return closer(a, b); };
  std::set<std::uint32_t> visited{start};
  std::set<Neighbour, decltype(less)> candidates(less), results(less);
  candidates.insert({start, dist(start)});
  // The start node enters the results without a filter check, so one node outside the filter can
  // be returned.
  results.insert({start, dist(start)});
  while (!candidates.empty()) {
    const Neighbour c = *candidates.begin();
    candidates.erase(candidates.begin());
    // With ef results held, a candidate farther than the worst of them ends the search, as the
    // remaining candidates are no nearer.
    if (results.size() >= ef && closer(*results.rbegin(), c)) break;
    for (std::uint16_t i = 0; i < l.counts[c.node]; ++i) {
      const std::uint32_t u = l.neighbours[c.node * l.stride + i];
      if (!visited.insert(u).second) continue;
      const Neighbour x{u, dist(u)};
      if (results.size() >= ef && !closer(x, *results.rbegin())) continue;
      // Queued before the filter test, so a node outside the filter still leads to its neighbours.
      // Testing first would cut off matching nodes that are reached only through others.
      candidates.insert(x);
      if (filter != nullptr && !filter->contains(u)) continue;
      results.insert(x);
      if (results.size() > ef) results.erase(std::prev(results.end()));
    }
  }
  return {results.begin(), results.end()};
}

// Descends greedily from the entry point through the upper layers, then searches layer 0 with
// width max(ef, k). The result is not cut to k, so comparing against it also requires knn_search
// to return the whole width: k 10 with ef 1 gives up to 10 nodes, with ef 300 up to 300.
std::vector<Neighbour> reference_knn(const GraphView& g, const float* q, std::size_t k,
                                     std::size_t ef, const Roaring* filter) {
  std::uint32_t c = *g.graph->entry_point;
  // Needs at least one layer, since size() - 1 is unsigned and would wrap for an empty graph. With
  // a single layer the loop does not run and the entry point is the start.
  for (std::size_t l = g.graph->layers.size() - 1; l >= 1; --l) {
    c = greedy_closest(g, l, c, q).node;
  }
  return reference_layer_search(g, c, q, std::max(ef, k), 0, filter);
}

// Same nodes, same distance bits (so -0 stays -0 and NaN stays NaN).
void expect_same(const std::vector<Neighbour>& got, const std::vector<Neighbour>& want,
                 const std::string& what) {
  // Sizes must match before want[i] is read. A failed ASSERT leaves only this helper; the calling
  // test goes on with its next case.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].node, want[i].node) << what << " at " << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].distance),
              std::bit_cast<std::uint32_t>(want[i].distance))
        << what << " at " << i;
  }
}

// Every list fits its stride, names nodes of the graph, never the node itself, none twice.
void expect_well_formed(const HnswGraph& g, std::size_t n) {
  for (std::size_t l = 0; l < g.layers.size(); ++l) {
    const index::HnswLayer& layer = g.layers[l];
    for (std::size_t v = 0; v < n; ++v) {
      // Checked before the list is read, because a count above the stride would run into the slots
      // of the next node.
      ASSERT_LE(layer.counts[v], layer.stride);
      std::set<std::uint32_t> seen;
      for (std::size_t i = 0; i < layer.counts[v]; ++i) {
        const std::uint32_t u = layer.neighbours[v * layer.stride + i];
        ASSERT_LT(u, n) << "layer " << l << " node " << v;
        ASSERT_NE(u, v) << "layer " << l;
        ASSERT_TRUE(seen.insert(u).second) << "layer " << l << " node " << v << " lists " << u;
      }
    }
  }
}

TEST(HnswGraph, LevelsPutNodeZeroOnTopOfNineLayers) {
  EXPECT_EQ(node_level(0), 8u);
  // No other node here reaches level 8, so node 0 is alone on the top layer and is the entry point
  // whenever it is in the graph. Levels 0 to 8 make the nine layers.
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
  // Asks for 5 neighbours from a graph of one: the search has to cope with empty lists on each
  // layer and return just the node it starts from.
  const auto found = knn_search(view, one.data(), 5, 10, nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].node, 0u);

  // With no rows there is neither an entry point nor a layer, so a caller has to look at
  // entry_point before descending.
  const HnswGraph empty = build_hnsw_graph({}, 0, 3, VecDist::L2);
  EXPECT_FALSE(empty.entry_point);
  EXPECT_TRUE(empty.layers.empty());
}

TEST(HnswGraph, SequentialBuildIsReproducibleAndListsFitStrides) {
  // 1999 rows stay below the size at which the build goes parallel, so insertion order is fixed
  // and two builds can be compared exactly.
  const std::size_t n = 1999, dim = 8;
  const std::vector<float> rows = random_rows(7, n, dim);
  const HnswGraph a = build_hnsw_graph(rows, n, dim, VecDist::L2);
  const HnswGraph b = build_hnsw_graph(rows, n, dim, VecDist::L2);
  ASSERT_EQ(a.layers.size(), b.layers.size());
  for (std::size_t l = 0; l < a.layers.size(); ++l) {
    // Whole arrays are compared, so the unused slots behind each list must match as well.
    EXPECT_EQ(a.layers[l].neighbours, b.layers[l].neighbours) << l;
    EXPECT_EQ(a.layers[l].counts, b.layers[l].counts) << l;
    for (std::size_t v = 0; v < n; ++v) {
      ASSERT_LE(a.layers[l].counts[v], a.layers[l].stride);
      // Each layer has a slot for every node, which keeps v * stride valid as an offset. Nodes
      // whose level is below the layer simply have a count of 0 there.
      if (node_level(static_cast<std::uint32_t>(v)) < l) ASSERT_EQ(a.layers[l].counts[v], 0u);
    }
  }
}

TEST(HnswGraph, RecallAgainstBruteForce) {
  // A new seed on each run covers new data over time. It is printed and repeated in the failure
  // message, so a failing run can be replayed by setting it here.
  const std::uint32_t seed = std::random_device{}();
  std::printf("recall test seed %u\n", seed);
  const std::size_t n = 3000, dim = 16, k = 10, queries = 100;
  const std::vector<float> rows = random_rows(seed, n, dim);
  const std::vector<float> qs = random_rows(seed + 1, queries, dim);
  for (VecDist metric : {VecDist::L2, VecDist::Ip}) {
    const HnswGraph g = build_hnsw_graph(rows, n, dim, metric);  // parallel above 2000
    expect_well_formed(g, n);
    const GraphView view{&g, rows.data(), dim, metric};
    std::size_t hit = 0;
    for (std::size_t q = 0; q < queries; ++q) {
      const float* query = qs.data() + q * dim;
      const auto want = brute_force(rows, dim, query, k, metric);
      const auto got = knn_search(view, query, k, 100, nullptr);
      for (std::size_t i = 0; i < k && i < got.size(); ++i) {
        // Ids in want are unique, so each returned node adds 0 or 1. With 100 queries of 10
        // neighbours, a recall of 0.95 means 950 hits out of 1000.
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
  // Rows 1, 7, 13 and so on are all odd, so the filter names only rows that are in the graph. The
  // query below is row 7, itself a member.
  for (std::uint32_t i = 1; i < n; i += 6) filter.add(i);
  const auto found = knn_search(view, rows.data() + 7 * dim, 10, 200, &filter);
  std::size_t outside = 0;
  for (const Neighbour& nb : found) {
    ASSERT_EQ(nb.node % 2, 1u);
    if (!filter.contains(nb.node)) ++outside;
  }
  EXPECT_LE(outside, 1u);  // only the start node may sit outside the filter
}

TEST(HnswGraph, SearchMatchesPlainReference) {
  // Clustered rows with exact duplicates, a zero row and rows giving NaN distances.
  const std::size_t n = 2600, dim = 24;
  std::vector<float> rows = random_rows(5, n, dim);
  // Spreads the rows over seven clusters whose centres lie 3 apart in each coordinate, from 0 up
  // to 18.
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < dim; ++j) rows[r * dim + j] += static_cast<float>(r % 7) * 3;
  }
  // With row 50 itself this makes 41 identical rows, so their order in a result rests on the node
  // number alone.
  for (std::size_t r = 100; r < 140; ++r) {
    std::copy_n(rows.begin() + 50 * dim, dim, rows.begin() + r * dim);
  }
  std::fill_n(rows.begin() + 3 * dim, dim, 0.0f);
  rows[60 * dim + 1] = std::numeric_limits<float>::infinity();   // NaN against an inf query
  rows[61 * dim + 2] = std::numeric_limits<float>::quiet_NaN();  // NaN against every query
  std::vector<float> qs = random_rows(6, 40, dim);
  std::copy_n(rows.begin() + 50 * dim, dim, qs.begin());      // many equal distances
  std::fill_n(qs.begin() + dim, dim, 0.0f);                   // ip: every distance 0
  qs[2 * dim + 3] = std::numeric_limits<float>::quiet_NaN();  // every distance NaN
  qs[3 * dim + 1] = std::numeric_limits<float>::infinity();
  Roaring every_third, sparse;
  for (std::uint32_t i = 0; i < n; i += 3) every_third.add(i);
  // Only 13 rows pass this filter. At ef 64 and 300 the results never fill up, so the early stop
  // cannot fire and the search walks everything it can reach.
  for (std::uint32_t i = 0; i < n; i += 211) sparse.add(i);
  for (VecDist metric : {VecDist::L2, VecDist::Ip}) {
    const HnswGraph g = build_hnsw_graph(rows, n, dim, metric);  // parallel above 2000
    const GraphView view{&g, rows.data(), dim, metric};
    for (std::size_t q = 0; q < 40; ++q) {
      for (std::size_t ef : {1u, 10u, 64u, 300u}) {
        for (const Roaring* filter :
             {static_cast<const Roaring*>(nullptr), static_cast<const Roaring*>(&every_third),
              static_cast<const Roaring*>(&sparse)}) {
          const float* query = qs.data() + q * dim;
          const std::string what = "metric " + std::to_string(int(metric)) + " query " +
                                   std::to_string(q) + " ef " + std::to_string(ef);
          expect_same(knn_search(view, query, 10, ef, filter),
                      reference_knn(view, query, 10, ef, filter), what);
        }
      }
      // Node 17 is a valid start even if its level is 0: its list on layer 1 is then empty and
      // both searches return just that node.
      expect_same(search_layer(view, 17, qs.data() + q * dim, 20, 1, nullptr),
                  reference_layer_search(view, 17, qs.data() + q * dim, 20, 1, nullptr), "layer 1");
    }
  }
}

TEST(HnswGraph, SearchReadsListsLongerThanLayerZeroStride) {
  // A loaded graph may carry any stride; lists of 48 are walked in full and in order.
  const std::size_t n = 400, dim = 8, stride = 48;
  const std::vector<float> rows = random_rows(9, n, dim);
  HnswGraph g;
  g.entry_point = 0;
  index::HnswLayer layer;
  layer.stride = stride;
  layer.neighbours.assign(n * stride, 0);
  layer.counts.assign(n, 0);
  std::mt19937 rng(4);
  for (std::size_t v = 0; v < n; ++v) {
    // Lengths run from 20 to 48, so some lists go past 32 neighbours and the longest fill the
    // stride exactly.
    const std::size_t count = 20 + rng() % 29;
    // Random picks may repeat a node or name v itself, which a built graph would not do. The
    // search has to skip them as already visited, as the reference does.
    for (std::size_t i = 0; i < count; ++i) layer.neighbours[v * stride + i] = rng() % n;
    layer.counts[v] = static_cast<std::uint16_t>(count);
  }
  g.layers.push_back(std::move(layer));
  const GraphView view{&g, rows.data(), dim, VecDist::L2};
  const std::vector<float> qs = random_rows(10, 20, dim);
  for (std::size_t q = 0; q < 20; ++q) {
    for (std::size_t ef : {5u, 40u}) {
      expect_same(knn_search(view, qs.data() + q * dim, 5, ef, nullptr),
                  reference_knn(view, qs.data() + q * dim, 5, ef, nullptr),
                  "query " + std::to_string(q));
    }
  }
}

TEST(HnswGraph, SelectNeighborsKeepsDiverseThenFillsInOrder) {
  // Rows on a line: 0 at 0 (the base), 1 at 1, 2 at 2, 3 at -1.5, 4 at 1 (as 1), 5 at 3.
  const std::vector<float> rows = {0, 1, 2, -1.5f, 1, 3};
  std::vector<Neighbour> all;
  // The base sits at 0, so the squared distance of each row is its own square: 1, 4, 2.25, 1 and 9
  // for rows 1 to 5.
  for (std::uint32_t v = 1; v < rows.size(); ++v) all.push_back({v, rows[v] * rows[v]});
  std::sort(all.begin(), all.end(), closer);  // 1, 4 (a tie: by node), 3, 2, 5
  // A candidate is kept when no row already kept is nearer to it than the base is. Row 2 is 1 from
  // row 1 but 4 from the base, so it is passed over; row 3 is 6.25 from row 1 and 2.25 from the
  // base, so it is kept.
  const auto select = [&](std::size_t m) {
    return select_neighbors(all, m, rows.data(), 1, VecDist::L2);
  };
  EXPECT_EQ(select(5), (std::vector<std::uint32_t>{1, 4, 3, 2, 5}));  // m covers them all
  // 1 kept; 4, 2 and 5 are nearer to 1 than to the base; 3 kept.
  EXPECT_EQ(select(2), (std::vector<std::uint32_t>{1, 3}));
  // Fewer kept than m: the rest in candidate order.
  EXPECT_EQ(select(3), (std::vector<std::uint32_t>{1, 3, 4}));
  // Rows 1 and 3 are kept for diversity, then the passed-over 4 and 2 fill the two free places,
  // leaving 5 out.
  EXPECT_EQ(select(4), (std::vector<std::uint32_t>{1, 3, 4, 2}));
}

TEST(Distance, SimdKernelsMatchScalar) {
  const std::vector<float> rows = random_rows(11, 2, 203);
  const float* a = rows.data();
  const float* b = rows.data() + 203;
  // Sizes just below, at and above 8, 16 and 32 exercise full SIMD registers as well as the
  // leftover elements.
  for (std::size_t dim : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 203u}) {
    force_kernels(Kernels::Scalar);
    const float ip_s = dot_product(a, b, dim), l2_s = squared_l2(a, b, dim),
                cos_s = cosine_similarity(a, b, dim);
    for (Kernels k : {Kernels::Avx2, Kernels::Avx512}) {
      force_kernels(k);  // capped at what this CPU has
      // Wider kernels add in another order and so round differently. The 1 + |value| factor scales
      // the tolerance with large results and keeps it above zero for results near 0.
      EXPECT_NEAR(dot_product(a, b, dim), ip_s, 1e-4f * (1 + std::fabs(ip_s))) << dim;
      EXPECT_NEAR(squared_l2(a, b, dim), l2_s, 1e-4f * (1 + l2_s)) << dim;
      EXPECT_NEAR(cosine_similarity(a, b, dim), cos_s, 1e-5f) << dim;
    }
    force_kernels(std::nullopt);
  }
  const float z[3] = {0, 0, 0}, x[3] = {3, 4, 0};
  for (Kernels k : {Kernels::Scalar, Kernels::Avx2, Kernels::Avx512}) {
    force_kernels(k);
    // A zero vector has no direction; the distance is defined as 0 here instead of the NaN that 0
    // / 0 would give.
    EXPECT_EQ(vector_metric_distance(VecDist::Cosine, z, x, 3), 0.0f);
  }
  // The forced choice is shared by the whole process, so it is released before the test ends.
  force_kernels(std::nullopt);
  EXPECT_EQ(vector_metric_distance(VecDist::L2, z, x, 3), 25.0f);
  // Inner product is negated for the graph, so that smaller means closer under each metric: 9 + 16
  // gives -25.
  EXPECT_EQ(graph_distance(VecDist::Ip, x, x, 3), -25.0f);
}

TEST(Distance, FourRowKernelsMatchOneRowBitForBit) {
  // The searches mix both forms, so they must agree exactly, tails and masks included.
  const std::vector<float> rows = random_rows(12, 5, 203);
  for (Kernels k : {Kernels::Scalar, Kernels::Avx2, Kernels::Avx512}) {
    force_kernels(k);  // capped at what this CPU has
    for (VecDist metric : {VecDist::L2, VecDist::Ip, VecDist::Cosine}) {
      // Fetched after force_kernels, so that each pass asks for its functions under the setting
      // being tested.
      const GraphDistanceFn one = graph_distance_fn(metric);
      const GraphDistance4Fn four = graph_distance4_fn(metric);
      for (std::size_t dim = 1; dim <= 203; ++dim) {
        const float* a = rows.data() + 4 * 203;
        // Starts shifted by 1, 0, 3 and 2 floats give the four rows different alignments. Even at
        // dim 203 the last one ends inside the five rows generated.
        const float* b[4] = {rows.data() + 1, rows.data() + 203, rows.data() + 2 * 203 + 3,
                             rows.data() + 3 * 203 + 2};
        float out[4];
        four(a, b, dim, out);
        for (int r = 0; r < 4; ++r) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[r]),
                    std::bit_cast<std::uint32_t>(one(a, b[r], dim)))
              << "kernels " << int(k) << " metric " << int(metric) << " dim " << dim;
        }
      }
    }
  }
  force_kernels(std::nullopt);
}

}  // namespace
}  // namespace halvex::vector
