// HNSW figures: build rate, recall@10 and per-query latency for ef 16..256 on seeded
// Gaussian-mixture vectors. Usage: vector_hnsw_bench [n=100000] [dim=128] [queries=1000]
// (a plain main, not a Google Benchmark: the figures are recall and percentiles).
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

#include "vector/distance.hpp"
#include "vector/hnsw.hpp"

using namespace halvex;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const std::size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const std::size_t k = 10, clusters = 100;
  std::mt19937_64 rng(20261214);
  std::normal_distribution<float> nd;
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = nd(rng) * 4.0f;
  const auto draw = [&](std::vector<float>& out, std::size_t rows) {
    out.resize(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t c = rng() % clusters;
      for (std::size_t j = 0; j < dim; ++j) out[r * dim + j] = centres[c * dim + j] + nd(rng);
    }
  };
  std::vector<float> rows, queries;
  draw(rows, n);
  draw(queries, nq);
  if (const char* k = std::getenv("BENCH_KERNELS")) {  // scalar | avx2 | avx512
    const std::string_view v = k;
    vector::force_kernels(v == "scalar" ? vector::Kernels::Scalar
                          : v == "avx2" ? vector::Kernels::Avx2
                                        : vector::Kernels::Avx512);
  }
  std::printf("n %zu dim %zu queries %zu kernels %d threads %u\n", n, dim, nq,
              static_cast<int>(vector::active_kernels()), std::thread::hardware_concurrency());

  const auto t0 = Clock::now();
  const index::HnswGraph g =
      vector::build_hnsw_graph(rows, static_cast<std::uint32_t>(n), dim, schema::VecDist::L2);
  const double build_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("build %.2f s, %.0f vectors/s\n", build_s, n / build_s);

  // Exact top-10 by brute force.
  std::vector<std::vector<std::uint32_t>> truth(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<vector::Neighbour> all(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      all[i] = {i, vector::squared_l2(queries.data() + q * dim, rows.data() + i * dim, dim)};
    }
    std::partial_sort(all.begin(), all.begin() + k, all.end(), vector::closer);
    for (std::size_t i = 0; i < k; ++i) truth[q].push_back(all[i].node);
  }
  const vector::GraphView view{&g, rows.data(), static_cast<std::uint16_t>(dim),
                               schema::VecDist::L2};
  for (std::size_t ef : {16, 32, 64, 128, 256}) {
    std::vector<double> us(nq);
    std::size_t hit = 0;
    for (std::size_t q = 0; q < nq; ++q) {
      const auto s = Clock::now();
      const auto got = vector::knn_search(view, queries.data() + q * dim, k, ef, nullptr);
      us[q] = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
      for (std::size_t i = 0; i < k && i < got.size(); ++i) {
        hit += std::count(truth[q].begin(), truth[q].end(), got[i].node);
      }
    }
    std::sort(us.begin(), us.end());
    std::printf("ef %3zu recall@10 %.4f median %.1f us p99 %.1f us\n", ef,
                static_cast<double>(hit) / (nq * k), us[nq / 2], us[nq * 99 / 100]);
  }
}
