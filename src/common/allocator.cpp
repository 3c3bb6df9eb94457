// glibc malloc settings, trimming and statistics.
#include "common/allocator.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"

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
  // cores; medians of 3): glibc's defaults leave ~395 MB resident (31 arenas), 250 MB after a
  // trim. One arena per core with these fixed thresholds: ~245 MB, 134-144 MB after a trim, and
  // the same import time (2.7 s against 3.0 s). Fixed thresholds stop glibc from raising them
  // after each large free (to 32 MiB for mmap and 64 MiB for trimming), which left up to
  // 64 MiB of free heap resident at the top of every arena. Lower thresholds save ~20 MB more
  // but cost import time in mmap/munmap and trim churn (1 MiB/2 MiB: 4.5 s; 4 MiB/4 MiB:
  // 3.4 s); 1 or 2 arenas cost an 8-worker build 20-50 %. The arenas stay glibc's (8 per
  // core): one per core cost the Debian search benchmark 18 % (19.6k against 24-26k
  // searches/s, 8 workers sharing arenas with the pools) for ~10 MB less resident after the
  // import's quiet trim (146 against 156 MB).
  AllocatorSettings s;
  s.mmap_threshold = std::size_t{4} << 20;
  s.trim_threshold = std::size_t{8} << 20;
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

namespace {

// The trim threshold configure_allocator set; 0: glibc's own (or the operator's tunable).
std::atomic<std::size_t> configured_trim_threshold{0};

// While the quiet work frees a build's memory: glibc gives a thread arena's free top back
// only on a free that leaves more than the trim threshold there (malloc_trim does not touch
// those tops), so under the import's 8 MiB every build arena kept up to 8 MiB resident.
constexpr std::size_t kQuietTrimThreshold = std::size_t{128} << 10;

}  // namespace

bool configure_allocator(const AllocatorSettings& settings) {
  configured_trim_threshold = settings.trim_threshold;
  bool ok = true;
  if (settings.arena_max > 0) ok = mallopt(M_ARENA_MAX, settings.arena_max) == 1 && ok;
  ok = set_option(M_MMAP_THRESHOLD, settings.mmap_threshold) && ok;
  ok = set_option(M_TRIM_THRESHOLD, settings.trim_threshold) && ok;
  return ok;
}

void release_free_memory() { malloc_trim(0); }

bool try_release_free_memory() {
  static std::atomic_flag trimming;
  if (trimming.test_and_set(std::memory_order_acquire)) return false;
  malloc_trim(0);
  trimming.clear(std::memory_order_release);
  return true;
}

namespace {

struct QuietWork {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> work;
};

// Never destroyed, like the quiet thread that reads it.
QuietWork& quiet_work() {
  static QuietWork* const w = new QuietWork;
  return *w;
}

void run_quiet_work() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> work;
  {
    std::lock_guard lock(quiet_work().mutex);
    work = quiet_work().work;
  }
  for (const auto& [id, fn] : work) {
    try {
      fn();
    } catch (const std::exception& e) {  // e.g. no memory for a copy: the trim still runs
      log::warn("halvex::memory", "quiet work failed", {{"error", std::string(e.what())}});
    }
  }
}

}  // namespace

std::uint64_t add_quiet_release_work(std::function<void()> work) {
  std::lock_guard lock(quiet_work().mutex);
  const std::uint64_t id = quiet_work().next_id++;
  quiet_work().work.emplace_back(id, std::move(work));
  return id;
}

void remove_quiet_release_work(std::uint64_t id) {
  std::lock_guard lock(quiet_work().mutex);
  std::erase_if(quiet_work().work, [id](const auto& w) { return w.first == id; });
}

namespace {

// Holders of the lowered trim threshold: the first lowers it, the last puts the configured one
// back, so that two threads lowering it at once do not restore it under each other.
struct LowThreshold {
  std::mutex mutex;
  int holders = 0;
};

LowThreshold& low_threshold() {
  static LowThreshold l;  // trivially destroyed
  return l;
}

class LowTrimThreshold {
 public:
  LowTrimThreshold() {
    std::lock_guard lock(low_threshold().mutex);
    if (low_threshold().holders++ == 0 && configured_trim_threshold != 0) {
      set_option(M_TRIM_THRESHOLD, kQuietTrimThreshold);
    }
  }
  ~LowTrimThreshold() {
    std::lock_guard lock(low_threshold().mutex);
    const std::size_t threshold = configured_trim_threshold;
    if (--low_threshold().holders == 0 && threshold != 0) set_option(M_TRIM_THRESHOLD, threshold);
  }
  LowTrimThreshold(const LowTrimThreshold&) = delete;
  LowTrimThreshold& operator=(const LowTrimThreshold&) = delete;
};

// Blocks of 64 KiB, each taken from the arena of a thread that released it: freeing one makes
// glibc merge that arena's free blocks and trim its top. Held in a fixed table (no heap block
// of its own in any arena); at most one per arena glibc makes on 8 cores.
constexpr std::size_t kAnchorBytes = std::size_t{64} << 10;
struct Anchors {
  std::mutex mutex;
  std::array<void*, 64> blocks{};
  std::size_t count = 0;
};

Anchors& anchors() {
  static Anchors a;  // trivially destroyed
  return a;
}

void free_anchors() {
  std::array<void*, 64> blocks{};
  std::size_t count = 0;
  {
    std::lock_guard lock(anchors().mutex);
    blocks = anchors().blocks;
    count = std::exchange(anchors().count, 0);
  }
  for (std::size_t i = 0; i < count; ++i) std::free(blocks[i]);
}

}  // namespace

void release_thread_arena(std::chrono::milliseconds quiet) {
  {
    const LowTrimThreshold low;
    // A large request merges the arena's free small blocks into its top; freeing it trims the
    // top down to the lowered threshold.
    nudge_thread_arena();
  }
  // Blocks freed after this (the thread's own free-list, which glibc returns to the arena when
  // the thread ends, or blocks other threads still hold) reach the arena later, when no free
  // trims it any more: the anchor's free in the quiet pass does.
  void* anchor = std::malloc(kAnchorBytes);
  {
    std::lock_guard lock(anchors().mutex);
    if (anchor != nullptr && anchors().count < anchors().blocks.size()) {
      anchors().blocks[anchors().count++] = std::exchange(anchor, nullptr);
    }
  }
  std::free(anchor);
  release_free_memory_when_quiet(quiet);
}

void nudge_thread_arena() {
  // The volatile store keeps the pair from being optimised away.
  auto* volatile block = static_cast<char*>(std::malloc(std::size_t{256} << 10));
  if (block != nullptr) block[0] = 0;
  std::free(block);
}

namespace {

using QuietClock = std::chrono::steady_clock;

struct Quiet {
  std::mutex mutex;
  std::condition_variable moved;
  std::optional<QuietClock::time_point> deadline;
  int holds = 0;  // live QuietHolds: no quiet work while writes run
  bool started = false;
};

// Never destroyed: the waiting thread may outlive static destruction at exit.
Quiet& quiet_state() {
  static Quiet* const q = new Quiet;
  return *q;
}

}  // namespace

void release_free_memory_when_quiet(std::chrono::milliseconds quiet) {
  Quiet* const q = &quiet_state();
  std::lock_guard lock(q->mutex);
  q->deadline = QuietClock::now() + quiet;
  q->moved.notify_one();
  if (q->started) return;
  try {
    std::thread([q] {
      std::unique_lock lock(q->mutex);
      for (;;) {
        q->moved.wait(lock, [q] { return q->deadline.has_value() && q->holds == 0; });
        while (q->deadline && q->holds == 0 && QuietClock::now() < *q->deadline) {
          q->moved.wait_until(lock, *q->deadline);
        }
        if (!q->deadline || q->holds != 0) continue;
        q->deadline.reset();
        lock.unlock();
        {
          const LowTrimThreshold low;
          run_quiet_work();
          free_anchors();
          try_release_free_memory();
        }
        lock.lock();
      }
    }).detach();
    q->started = true;
  } catch (const std::system_error&) {  // no thread to spare: trim now instead
    q->deadline.reset();
  }
}

QuietHold::QuietHold(std::chrono::milliseconds quiet) : quiet_(quiet) {
  Quiet& q = quiet_state();
  std::lock_guard lock(q.mutex);
  ++q.holds;
}

QuietHold::~QuietHold() {
  {
    Quiet& q = quiet_state();
    std::lock_guard lock(q.mutex);
    --q.holds;
  }
  release_free_memory_when_quiet(quiet_);
}

void release_in_background(std::shared_ptr<const void> held) {
  if (!held) return;
  struct Queue {
    std::mutex mutex;
    std::condition_variable filled;
    std::deque<std::shared_ptr<const void>> items;
    bool started = false;
  };
  // Never destroyed: the releasing thread may outlive static destruction at exit.
  static Queue* const q = new Queue;
  std::lock_guard lock(q->mutex);
  if (!q->started) {
    try {
      std::thread([] {
        std::unique_lock lock(q->mutex);
        for (;;) {
          q->filled.wait(lock, [] { return !q->items.empty(); });
          std::shared_ptr<const void> item = std::move(q->items.front());
          q->items.pop_front();
          lock.unlock();
          item.reset();
          lock.lock();
        }
      }).detach();
      q->started = true;
    } catch (const std::system_error&) {
      return;  // no thread to spare: `held` goes here
    }
  }
  q->items.push_back(std::move(held));
  q->filled.notify_one();
}

AllocatorStats allocator_stats() {
  const struct mallinfo2 m = mallinfo2();
  return {.in_use_bytes = m.uordblks + m.hblkhd, .system_bytes = m.arena + m.hblkhd};
}

}  // namespace halvex::common
