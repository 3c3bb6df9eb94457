// HNSW figures: build rate, recall@10 and per-query latency for ef 16..256 on seeded
// Gaussian-mixture vectors, and queries/s with every thread. Usage:
//   vector_hnsw_bench [n=100000] [dim=128] [queries=1000]
// Environment: BENCH_KERNELS=scalar|avx2|avx512 forces kernels; BENCH_ROUNDS=r repeats each
// latency pass r times and keeps the round with the lowest median (default 1);
// BENCH_THREADS=t sets the threads of the build and the queries/s pass (default: all);
// BENCH_GRAPH=file loads the graph from `file` when it exists (no build figure), otherwise
// builds and saves it there, so that two binaries can be compared on one graph.
// (A plain main, not a Google Benchmark: the figures are recall and percentiles.)
#include <tbb/global_control.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "vector/distance.hpp"
#include "vector/hnsw.hpp"

using namespace halvex;
using Clock = std::chrono::steady_clock;

namespace {

// Builds or loads one HNSW graph over generated vectors, then measures how well and how fast it is
// searched. main draws the vectors and queries, obtains the graph, finds the exact neighbours by
// brute force and compares the searches with them for each ef, first on one thread and then for
// throughput on several. The helpers store a graph as a small header followed by its layers, each
// array prefixed by its length. The file holds no vectors, so a saved graph fits only a run that
// draws the same ones, with equal n and dim.
template <class T>
void write_vec(std::ofstream& f, const std::vector<T>& v) {
  const std::uint64_t n = v.size();
  f.write(reinterpret_cast<const char*>(&n), sizeof n);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
}

template <class T>
bool read_vec(std::ifstream& f, std::vector<T>& v) {
  std::uint64_t n = 0;
  // The length is checked before the resize, so a damaged prefix above 2^34 elements is refused
  // instead of being allocated. The bound counts elements, not bytes.
  if (!f.read(reinterpret_cast<char*>(&n), sizeof n) || n > (std::uint64_t{1} << 34)) return false;
  v.resize(n);
  return static_cast<bool>(
      f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T))));
}

void save_graph(const index::HnswGraph& g, const char* path) {
  std::ofstream f(path, std::ios::binary);
  // Three 64-bit words in the machine's own byte order. A graph without an entry point is stored
  // with 0 there; load_graph tells it apart by its lack of layers.
  const std::uint64_t head[3] = {g.layers.size(), g.entry_point.value_or(0), g.max_level};
  f.write(reinterpret_cast<const char*>(head), sizeof head);
  for (const index::HnswLayer& l : g.layers) {
    f.write(reinterpret_cast<const char*>(&l.stride), sizeof l.stride);
    write_vec(f, l.neighbours);
    write_vec(f, l.counts);
  }
}

std::optional<index::HnswGraph> load_graph(const char* path, std::size_t n) {
  std::ifstream f(path, std::ios::binary);
  std::uint64_t head[3];
  if (!f.read(reinterpret_cast<char*>(head), sizeof head) || head[0] > 64) return std::nullopt;
  index::HnswGraph g;
  g.entry_point = static_cast<std::uint32_t>(head[1]);
  g.max_level = head[2];
  for (std::uint64_t i = 0; i < head[0]; ++i) {
    index::HnswLayer l;
    if (!f.read(reinterpret_cast<char*>(&l.stride), sizeof l.stride)) return std::nullopt;
    if (!read_vec(f, l.neighbours) || !read_vec(f, l.counts)) return std::nullopt;
    // Each node owns a fixed run of stride slots: with stride 32, node 3 starts at slot 96. Both
    // array sizes must match n before the loop below may index them.
    if (l.counts.size() != n || l.neighbours.size() != n * l.stride) return std::nullopt;
    for (std::size_t v = 0; v < n; ++v) {
      if (l.counts[v] > l.stride) return std::nullopt;
      for (std::size_t j = 0; j < l.counts[v]; ++j) {
        // Only the used slots are checked. Those past counts[v] may hold anything, while a used
        // one must name a node below n because it serves as an index into the vectors.
        if (l.neighbours[v * l.stride + j] >= n) return std::nullopt;
      }
    }
    g.layers.push_back(std::move(l));
  }
  if (g.layers.empty() || *g.entry_point >= n) return std::nullopt;
  return g;
}

// CPU time of this thread: unlike the wall clock, not stretched while other processes run.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const std::size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const char* rounds_env = std::getenv("BENCH_ROUNDS");
  // Text that is not a number, or 0, gives one round, so that the best figures below are always
  // set.
  const std::size_t rounds = std::max<std::size_t>(1, rounds_env ? std::atoi(rounds_env) : 1);
  const char* threads_env = std::getenv("BENCH_THREADS");
  const std::size_t threads = threads_env ? std::max(1, std::atoi(threads_env))
                                          : std::max(1u, std::thread::hardware_concurrency());
  const char* graph_file = std::getenv("BENCH_GRAPH");
  // The limit lasts as long as this object, so it has to stay in scope during the build. The
  // std::thread workers at the end are not governed by it and are counted by hand.
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
  const std::size_t k = 10, clusters = 100;
  // One seeded generator draws the centres, then the rows, then the queries. Keeping that order
  // and the sizes reproduces the data; another n also changes the queries.
  std::mt19937_64 rng(20261214);
  std::normal_distribution<float> nd;
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = nd(rng) * 4.0f;
  const auto draw = [&](std::vector<float>& out, std::size_t rows) {
    out.resize(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t c = rng() % clusters;
      // A vector is a randomly chosen centre, whose coordinates have deviation 4, plus noise of
      // deviation 1 per coordinate. Queries come from the same mixture, so they fall near the
      // rows' clusters.
      for (std::size_t j = 0; j < dim; ++j) out[r * dim + j] = centres[c * dim + j] + nd(rng);
    }
  };
  std::vector<float> rows, queries;
  draw(rows, n);
  draw(queries, nq);
  if (const char* k = std::getenv("BENCH_KERNELS")) {  // scalar | avx2 | avx512
    const std::string_view v = k;
    // The choice is made before the build and the searches, so both run under it. Any text other
    // than the first two names selects Avx512.
    vector::force_kernels(v == "scalar" ? vector::Kernels::Scalar
                          : v == "avx2" ? vector::Kernels::Avx2
                                        : vector::Kernels::Avx512);
  }
  std::printf("n %zu dim %zu queries %zu kernels %d threads %zu\n", n, dim, nq,
              static_cast<int>(vector::active_kernels()), threads);

  std::optional<index::HnswGraph> loaded;
  if (graph_file != nullptr) loaded = load_graph(graph_file, n);
  index::HnswGraph g;
  if (loaded) {
    g = std::move(*loaded);
    std::printf("graph loaded from %s\n", graph_file);
  } else {
    const auto t0 = Clock::now();
    g = vector::build_hnsw_graph(rows, static_cast<std::uint32_t>(n), dim, schema::VecDist::L2);
    const double build_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("build %.2f s, %.0f vectors/s\n", build_s, n / build_s);
    if (graph_file != nullptr) save_graph(g, graph_file);
  }

  // Exact top-10 by brute force.
  std::vector<std::vector<std::uint32_t>> truth(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<vector::Neighbour> all(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      all[i] = {i, vector::squared_l2(queries.data() + q * dim, rows.data() + i * dim, dim)};
    }
    // Only the first k places need to be in order, which requires n to be at least k. With the
    // default sizes this pass computes 1000 * 100000 distances. Squared distances rank neighbours
    // just as L2 does.
    std::partial_sort(all.begin(), all.begin() + k, all.end(), vector::closer);
    for (std::size_t i = 0; i < k; ++i) truth[q].push_back(all[i].node);
  }
  // The view points into g and rows, so neither may be changed or destroyed while searches run,
  // including those of the threads below.
  const vector::GraphView view{&g, rows.data(), static_cast<std::uint16_t>(dim),
                               schema::VecDist::L2};
  for (std::size_t ef : {16, 32, 64, 128, 256}) {
    double best_median = 0, best_p99 = 0, best_cpu = 0;
    std::size_t hit = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      std::vector<double> us(nq);
      // Starting again in each round keeps recall a share of nq * k. The hits of the last round
      // are the ones printed.
      hit = 0;
      const double cpu0 = thread_cpu_us();
      for (std::size_t q = 0; q < nq; ++q) {
        const auto s = Clock::now();
        const auto got = vector::knn_search(view, queries.data() + q * dim, k, ef, nullptr);
        us[q] = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
        for (std::size_t i = 0; i < k && i < got.size(); ++i) {
          // The exact list names each node once, so this adds 0 or 1. With 1000 queries and 9870
          // hits, recall is 9870 / 10000 = 0.9870.
          hit += std::count(truth[q].begin(), truth[q].end(), got[i].node);
        }
      }
      // This span covers the whole loop, including the hit counting and clock reads that the
      // per-query times leave out.
      const double cpu = (thread_cpu_us() - cpu0) / static_cast<double>(nq);
      if (round == 0 || cpu < best_cpu) best_cpu = cpu;
      std::sort(us.begin(), us.end());
      // The p99 is taken from the round with the lowest median, so the two belong together; the
      // CPU mean keeps its own minimum. With 1000 queries they are the sorted times at 500 and
      // 990.
      if (round == 0 || us[nq / 2] < best_median) {
        best_median = us[nq / 2];
        best_p99 = us[nq * 99 / 100];
      }
    }
    std::printf("ef %3zu recall@10 %.4f median %.1f us p99 %.1f us (cpu mean %.1f us)\n", ef,
                static_cast<double>(hit) / (nq * k), best_median, best_p99, best_cpu);
  }

  // Queries/s at ef 64 with `threads` threads, each taking the next query of a shared counter.
  const std::size_t total = std::max<std::size_t>(nq * 20, 20000);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool_threads;
  const auto t1 = Clock::now();
  for (std::size_t t = 0; t < threads; ++t) {
    pool_threads.emplace_back([&] {
      // fetch_add hands each index to one thread, so fast threads simply take more queries.
      // Indices wrap over the nq queries: with nq = 1000, index 2500 runs query 500.
      for (std::size_t i = next.fetch_add(1); i < total; i = next.fetch_add(1)) {
        const auto got = vector::knn_search(view, queries.data() + (i % nq) * dim, k, 64, nullptr);
        if (got.empty()) std::abort();
      }
    });
  }
  for (std::thread& t : pool_threads) t.join();
  // The time includes starting and joining the threads.
  const double qps_s = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("ef  64 %zu threads: %.0f queries/s\n", threads, total / qps_s);
}
