// Cost of release_free_memory (malloc_trim) on a heap that 8 threads fragmented the way an
// index build does: many small blocks, most freed, a tenth kept alive.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/allocator.hpp"

namespace {

using Blocks = std::vector<std::unique_ptr<char[]>>;

// Each of 8 threads allocates `mb` MiB in blocks of 16..2047 bytes and frees 9 in 10.
std::vector<Blocks> fragment_heap(std::size_t mb) {
  std::vector<Blocks> kept(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&kept, t, mb] {
      std::uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
      Blocks all;
      for (std::size_t bytes = 0; bytes < (mb << 20);) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const std::size_t n = 16 + x % 2032;
        all.push_back(std::make_unique<char[]>(n));
        all.back()[0] = 1;
        bytes += n;
      }
      for (std::size_t i = 0; i < all.size(); i += 10) kept[t].push_back(std::move(all[i]));
    });
  }
  for (auto& th : threads) th.join();
  return kept;
}

void BM_ReleaseFreeMemory(benchmark::State& state) {
  halvex::common::configure_allocator();
  const auto mb = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto kept = fragment_heap(mb);
    const auto before = halvex::common::allocator_stats();
    state.ResumeTiming();
    halvex::common::release_free_memory();
    state.PauseTiming();
    state.counters["heap_mb"] = static_cast<double>(before.system_bytes) / (1 << 20);
    kept.clear();
    halvex::common::release_free_memory();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReleaseFreeMemory)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(5);

// The trim of an already trimmed heap: what a hook called after every small build costs.
void BM_ReleaseFreeMemoryIdle(benchmark::State& state) {
  halvex::common::configure_allocator();
  halvex::common::release_free_memory();
  for (auto _ : state) halvex::common::release_free_memory();
}
BENCHMARK(BM_ReleaseFreeMemoryIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
