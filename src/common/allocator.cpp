// glibc malloc settings, trimming and statistics.
#include "common/allocator.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

namespace halvex::common {
namespace {

// True when the colon-separated tunables list sets `name`.
bool sets_tunable(std::string_view tunables, std::string_view name) {
  while (!tunables.empty()) {
    const std::size_t colon = tunables.find(':');
    std::string_view item = tunables.substr(0, colon);
    tunables = colon == std::string_view::npos ? std::string_view() : tunables.substr(colon + 1);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return true;
  }
  return false;
}

bool set_option(int option, std::size_t value) {
  if (value == 0) return true;
  if (value > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return mallopt(option, static_cast<int>(value)) == 1;
}

}  // namespace

AllocatorSettings default_allocator_settings() {
  // Measured on the Debian catalogue import (63 712 documents in 10 000-line requests, 8
  // cores), RSS after a trim: glibc's defaults 245-261 MB (31 arenas); one arena per core
  // 162-190 MB; one per core with these fixed thresholds 110-117 MB, the same as 2 arenas,
  // without the 20-50 % that 1 or 2 arenas cost an 8-worker build. Fixed thresholds stop glibc
  // from raising them after each large free (to 32 MiB for mmap and 64 MiB for trimming), which
  // left up to 64 MiB of free heap resident at the top of every arena. Below 1 MiB the
  // mmap/munmap churn of the builders' buffers costs import time (128 KiB: 6 s instead of 3 s).
  AllocatorSettings s;
  s.arena_max = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  s.mmap_threshold = std::size_t{1} << 20;
  s.trim_threshold = std::size_t{2} << 20;
  return s;
}

AllocatorSettings without_tunables(AllocatorSettings settings, std::string_view tunables) {
  if (sets_tunable(tunables, "glibc.malloc.arena_max")) settings.arena_max = 0;
  if (sets_tunable(tunables, "glibc.malloc.mmap_threshold")) settings.mmap_threshold = 0;
  if (sets_tunable(tunables, "glibc.malloc.trim_threshold")) settings.trim_threshold = 0;
  return settings;
}

bool configure_allocator() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return configure_allocator(
      without_tunables(default_allocator_settings(), tunables ? tunables : ""));
}

bool configure_allocator(const AllocatorSettings& settings) {
  bool ok = true;
  if (settings.arena_max > 0) ok = mallopt(M_ARENA_MAX, settings.arena_max) == 1 && ok;
  ok = set_option(M_MMAP_THRESHOLD, settings.mmap_threshold) && ok;
  ok = set_option(M_TRIM_THRESHOLD, settings.trim_threshold) && ok;
  return ok;
}

void release_free_memory() { malloc_trim(0); }

AllocatorStats allocator_stats() {
  const struct mallinfo2 m = mallinfo2();
  return {.in_use_bytes = m.uordblks + m.hblkhd, .system_bytes = m.arena + m.hblkhd};
}

}  // namespace halvex::common
