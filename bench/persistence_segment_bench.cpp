// Saving and loading a product-catalogue segment (bench/catalogue_gen.hpp).
//
// BM_SaveSegment: save_segment into a fresh directory; write_mb_per_s is the bytes of the
// component files written divided by the save time. BM_LoadSegment: load_segment of that
// directory. The segment is built once per size (not timed). The data directory is
// $HALVEX_BENCH_DIR, else the system temporary directory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "builder/build_segment.hpp"
#include "catalogue_gen.hpp"
#include "common/log_capture.hpp"
#include <cstdio>
#include "persistence/segment_load.hpp"
#include "persistence/segment_save.hpp"

namespace {

namespace fs = std::filesystem;
using halvex::bench::CatalogueGenerator;

// CPU seconds of every thread of the process so far (the machine may be shared: wall time
// alone does not tell the cost).
double process_cpu_seconds() {
  // Adds user and system time, seconds and microseconds apart: 2 s + 1 s and 400000 + 200000
  // microseconds make 3.6. Callers use the difference between two readings, which can exceed wall
  // time when several threads work.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// With HALVEX_BENCH_TRACE set, the per-component times of the last run go to stderr.
struct Trace {
  // Null unless tracing was requested, and the destructor then prints nothing.
  std::unique_ptr<halvex::log::LogCapture> capture;
  Trace() {
    // Only the presence of the variable counts; an empty value also turns tracing on.
    if (std::getenv("HALVEX_BENCH_TRACE")) {
      capture = std::make_unique<halvex::log::LogCapture>("halvex::persistence=debug");
    }
  }
  // Prints when the benchmark function returns, so writing to stderr stays out of the timed loop.
  // The capture is a member and is still alive while this body runs.
  ~Trace() {
    if (!capture) return;
    for (const auto& e : capture->events()) {
      std::string line = e.message;
      for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
};

// The fixed last component matters: the benchmarks delete directories below this path, and without
// it they would delete directly inside the one the user named.
fs::path bench_root() {
  const char* dir = std::getenv("HALVEX_BENCH_DIR");
  return fs::path(dir ? dir : fs::temp_directory_path().string()) / "hx-persistence-bench";
}

// Builds each size once and keeps it until the process ends, so the save and load benchmarks share
// it and both sizes can be in memory together. The returned reference stays valid when other sizes
// are added. The map has no lock, so call this from one thread at a time.
const halvex::index::IndexSegment& catalogue_segment(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<halvex::index::IndexSegment>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    CatalogueGenerator gen(7);
    auto seg = halvex::builder::build_segment(CatalogueGenerator::schema(), gen.documents(n));
    it = cache.emplace(n, std::make_unique<halvex::index::IndexSegment>(std::move(seg))).first;
  }
  return *it->second;
}

void BM_SaveSegment(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& seg = catalogue_segment(n);
  const std::string data_dir = (bench_root() / "save").string();
  const std::string rel = "products/segments/gen_1/seg_00000000";
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu = 0;
  Trace trace;
  for (auto _ : state) {
    // Deleting the previous save happens off the clock, and before the CPU reading, so neither
    // figure includes it.
    state.PauseTiming();
    fs::remove_all(data_dir);
    const double cpu0 = process_cpu_seconds();
    state.ResumeTiming();
    auto saved = halvex::persistence::save_segment(data_dir, rel, seg);
    // Stops the clock before the CPU reading, the error check and the directory walk.
    state.PauseTiming();
    cpu += process_cpu_seconds() - cpu0;
    if (!saved) {
      state.SkipWithError(saved.error().message.c_str());
      break;
    }
    bytes = halvex::persistence::index_dir_size(data_dir, rel);
    // Adds the duration that save_segment itself reports, which is separate from the benchmark's
    // wall clock.
    seconds += std::chrono::duration<double>(*saved).count();
    state.ResumeTiming();
  }
  state.counters["disk_mb"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  // Each iteration saves the same segment, so the last size stands for all: 300 MB, three
  // iterations and 6 seconds give 150 MB per second. With no successful save the seconds are 0 and
  // the rate is reported as 0.
  state.counters["write_mb_per_s"] =
      seconds > 0 ? static_cast<double>(bytes) * static_cast<double>(state.iterations()) /
                        (1 << 20) / seconds
                  : 0;
  fs::remove_all(data_dir);
}
BENCHMARK(BM_SaveSegment)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

void BM_LoadSegment(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string data_dir = (bench_root() / "load").string();
  const std::string rel = "products/segments/gen_1/seg_00000000";
  fs::remove_all(data_dir);
  // Saved once before the loop; if that fails there is nothing to load and the benchmark ends
  // here.
  if (auto saved = halvex::persistence::save_segment(data_dir, rel, catalogue_segment(n));
      !saved) {
    state.SkipWithError(saved.error().message.c_str());
    return;
  }
  const auto schema = CatalogueGenerator::schema();
  Trace trace;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    auto loaded = halvex::persistence::load_segment(data_dir, rel, schema);
    cpu += process_cpu_seconds() - cpu0;
    // Two levels can fail: the call may return an error, or succeed without a segment inside.
    // Either one stops the benchmark.
    if (!loaded || !loaded->has_value()) {
      state.SkipWithError("load failed");
      break;
    }
    // The block below moves the loaded segment out and destroys it while the clock is stopped, so
    // freeing it is not counted as loading.
    state.PauseTiming();
    { auto gone = std::move(*loaded); }
    state.ResumeTiming();
  }
  // The size has to be read before the directory is removed.
  state.counters["disk_mb"] =
      static_cast<double>(halvex::persistence::index_dir_size(data_dir, rel)) / (1 << 20);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  fs::remove_all(data_dir);
}
BENCHMARK(BM_LoadSegment)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
