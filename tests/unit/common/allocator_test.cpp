// Allocator settings: the GLIBC_TUNABLES precedence, mallopt application, statistics, trimming.
#include "common/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::common {
namespace {

// Under AddressSanitizer malloc is the sanitizer's: mallopt, mallinfo2 and malloc_trim do
// nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#define SKIP_WITHOUT_GLIBC_MALLOC() \
  if (!kGlibcMalloc) GTEST_SKIP() << "malloc is not glibc's in this build"

TEST(AllocatorTest, TunablesTakePrecedenceOverDefaults) {
  const AllocatorSettings all{.arena_max = 2, .mmap_threshold = 131072, .trim_threshold = 65536};
  struct Case {
    const char* tunables;
    AllocatorSettings expected;
  };
  const Case cases[] = {
      {"", all},
      {"glibc.malloc.arena_max=1", {0, 131072, 65536}},
      {"glibc.malloc.mmap_threshold=4096:glibc.malloc.trim_threshold=1", {2, 0, 0}},
      {"glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", {0, 131072, 65536}},
      // A name is matched whole, not as a prefix or inside another tunable's value.
      {"glibc.malloc.arena_max_x=1", all},
      {"glibc.malloc.arena_test=glibc.malloc.arena_max", all},
      {"glibc.malloc.arena_max", all},  // no value: glibc ignores it, so do we
      {"::glibc.malloc.trim_threshold=0::", {2, 131072, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_tunables(all, c.tunables), c.expected) << c.tunables;
  }
}

TEST(AllocatorTest, DefaultsKeepTheArenasAndFixTheThresholds) {
  SKIP_WITHOUT_GLIBC_MALLOC();
  const AllocatorSettings d = default_allocator_settings();
  EXPECT_EQ(d.arena_max, 0);
  EXPECT_GT(d.trim_threshold, 0u);
  EXPECT_GT(d.mmap_threshold, 0u);
  EXPECT_TRUE(configure_allocator(AllocatorSettings{}));  // all zero: nothing to apply
  // glibc caps the mmap threshold at 32 MiB on 64-bit systems; values past int are refused.
  EXPECT_FALSE(configure_allocator(AllocatorSettings{.mmap_threshold = std::size_t{1} << 40}));
  EXPECT_TRUE(configure_allocator(d));
}

TEST(AllocatorTest, StatsFollowAllocationsAndTrimKeepsLiveMemory) {
  SKIP_WITHOUT_GLIBC_MALLOC();
  constexpr std::size_t kBlocks = 4096;
  constexpr std::size_t kBlock = 1024;
  const AllocatorStats before = allocator_stats();
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    blocks.back()[0] = static_cast<char>(i);
  }
  const AllocatorStats held = allocator_stats();
  EXPECT_GE(held.in_use_bytes, before.in_use_bytes + kBlocks * kBlock);
  EXPECT_GE(held.system_bytes, held.in_use_bytes);

  // Free every other block, trim, and the survivors are intact.
  for (std::size_t i = 0; i < kBlocks; i += 2) blocks[i].reset();
  release_free_memory();
  for (std::size_t i = 1; i < kBlocks; i += 2) {
    ASSERT_EQ(blocks[i][0], static_cast<char>(i));
  }
  blocks.clear();
  EXPECT_LT(allocator_stats().in_use_bytes, held.in_use_bytes);
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Holes between live blocks stay resident until a trim; the quiet trim comes by itself once
// the calls stop.
TEST(AllocatorTest, QuietTrimReturnsHolesAfterTheLastCall) {
  SKIP_WITHOUT_GLIBC_MALLOC();
  constexpr std::size_t kBlocks = 4096;
  std::vector<std::unique_ptr<char[]>> big;
  std::vector<std::unique_ptr<char[]>> pins;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    big.push_back(std::make_unique<char[]>(16 * 1024));
    std::memset(big.back().get(), 1, 16 * 1024);
    pins.push_back(std::make_unique<char[]>(16));
  }
  big.clear();
  const long held = resident_kib();
  for (int i = 0; i < 5; ++i) release_free_memory_when_quiet(std::chrono::milliseconds(30));
  long now = held;
  for (int i = 0; i < 100 && now > held - 32 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = resident_kib();
  }
  EXPECT_LT(now, held - 32 * 1024) << "held " << held << " KiB";
}

// The quiet thread runs the registered work before each trim, and survives work that throws.
TEST(AllocatorTest, QuietWorkRunsBeforeTheTrimAndMayFail) {
  std::atomic<int> runs{0};
  auto wait_for_runs = [&](int n) {
    for (int i = 0; i < 200 && runs.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return runs.load();
  };
  const std::uint64_t counting = add_quiet_release_work([&runs] { ++runs; });
  release_free_memory_when_quiet(std::chrono::milliseconds(5));
  EXPECT_EQ(wait_for_runs(1), 1);

  // A throwing piece of work stops neither the others nor later passes.
  const std::uint64_t throwing = add_quiet_release_work([] {
    nudge_thread_arena();
    throw std::runtime_error("no memory for a copy");
  });
  const std::uint64_t after = add_quiet_release_work([&runs] { runs += 10; });
  release_free_memory_when_quiet(std::chrono::milliseconds(5));
  EXPECT_EQ(wait_for_runs(12), 12);

  remove_quiet_release_work(throwing);
  remove_quiet_release_work(after);
  release_free_memory_when_quiet(std::chrono::milliseconds(5));
  EXPECT_EQ(wait_for_runs(13), 13);
  remove_quiet_release_work(counting);
}

// A hold keeps the quiet work back however long it lives; its end starts the wait anew.
TEST(AllocatorTest, QuietWorkWaitsForHolds) {
  std::atomic<int> runs{0};
  std::uint64_t counting = 0;
  {
    const QuietHold outer(std::chrono::milliseconds(5));
    counting = add_quiet_release_work([&runs] { ++runs; });
    {
      const QuietHold inner(std::chrono::milliseconds(5));
      release_free_memory_when_quiet(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 0);
  }
  for (int i = 0; i < 1000 && runs.load() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(runs.load(), 1);
  remove_quiet_release_work(counting);
}

// Bytes glibc has taken for its arenas (mapped chunks not counted).
std::size_t arena_bytes() { return mallinfo2().arena; }

// Small blocks of the sizes a decoded document is made of, about 6 MB in all: less than the
// 8 MiB trim threshold the server runs with, so no free of glibc's own trims them.
std::vector<std::unique_ptr<char[]>> small_blocks() {
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(3 * 24000);
  for (int i = 0; i < 24000; ++i) {
    for (const std::size_t size : {24, 48, 160}) {
      blocks.push_back(std::make_unique<char[]>(size));
      blocks.back()[0] = 1;
    }
  }
  return blocks;
}

// A thread's arena keeps its freed small blocks (malloc_trim leaves a thread arena's top
// alone); releasing it gives them back at once.
TEST(AllocatorTest, ReleasedThreadArenaGoesBackAtOnce) {
  SKIP_WITHOUT_GLIBC_MALLOC();
  ASSERT_TRUE(configure_allocator(default_allocator_settings()));
  std::size_t before = 0, held = 0, freed = 0, released = 0;
  std::thread([&] {
    before = arena_bytes();
    auto blocks = small_blocks();
    held = arena_bytes();
    decltype(blocks)().swap(blocks);
    release_free_memory();
    freed = arena_bytes();
    release_thread_arena(std::chrono::milliseconds(1));
    released = arena_bytes();
  }).join();
  ASSERT_GT(held, before + (4u << 20));
  EXPECT_GT(freed, held - (1u << 20)) << "glibc trimmed the arena by itself";
  EXPECT_LT(released, before + (1u << 20)) << "held " << held - before << " bytes more";
}

// Blocks another thread frees after the release (or that a thread's own free-list hands back
// when it ends) go back in the quiet pass.
TEST(AllocatorTest, QuietPassReleasesBlocksFreedAfterTheRelease) {
  SKIP_WITHOUT_GLIBC_MALLOC();
  ASSERT_TRUE(configure_allocator(default_allocator_settings()));
  std::size_t before = 0;
  std::vector<std::unique_ptr<char[]>> blocks;
  {
    const QuietHold hold(std::chrono::milliseconds(1));  // no quiet pass before the frees
    std::thread([&] {
      before = arena_bytes();
      blocks = small_blocks();
      release_thread_arena(std::chrono::milliseconds(1));
    }).join();
    ASSERT_GT(arena_bytes(), before + (4u << 20));
    decltype(blocks)().swap(blocks);
  }
  std::size_t now = arena_bytes();
  for (int i = 0; i < 500 && now > before + (1u << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = arena_bytes();
  }
  EXPECT_LT(now, before + (1u << 20));
}

TEST(AllocatorTest, TrimRunsWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&stop, t] {
      std::vector<std::vector<int>> live(64);
      for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        auto& v = live[i % live.size()];
        v.assign(1 + (i * 37 + t) % 70000, t);  // small to past the mmap threshold
        ASSERT_EQ(v.back(), t);
      }
    });
  }
  for (int i = 0; i < 50; ++i) release_free_memory();
  stop = true;
  for (auto& w : workers) w.join();
}

TEST(AllocatorTest, TryReleaseSkipsWhileAnotherTrimRuns) {
  EXPECT_TRUE(try_release_free_memory());  // nobody else trims here
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&done] {
      for (int i = 0; i < 20; ++i) done += try_release_free_memory() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(done.load(), 0);
  EXPECT_TRUE(try_release_free_memory());  // the flag is clear again afterwards
}

}  // namespace
}  // namespace halvex::common

namespace halvex::common {
namespace {

// The last reference handed over is dropped on another thread, in the order handed over; a
// reference still held elsewhere keeps its object alive.
TEST(AllocatorTest, BackgroundReleaseDropsTheLastReferenceElsewhere) {
  struct Dropped {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::thread::id>> order;
  };
  auto dropped = std::make_shared<Dropped>();
  auto make = [&](int n) {
    return std::shared_ptr<const int>(new int(n), [dropped](const int* p) {
      {
        std::lock_guard lock(dropped->mutex);
        dropped->order.emplace_back(*p, std::this_thread::get_id());
      }
      dropped->changed.notify_all();
      delete p;
    });
  };
  auto kept = make(2);
  release_in_background(make(1));
  release_in_background(kept);
  release_in_background(make(3));
  std::unique_lock lock(dropped->mutex);
  ASSERT_TRUE(dropped->changed.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return dropped->order.size() == 2; }));
  EXPECT_EQ(dropped->order[0].first, 1);
  EXPECT_EQ(dropped->order[1].first, 3);
  EXPECT_NE(dropped->order[0].second, std::this_thread::get_id());
  EXPECT_EQ(*kept, 2);
}

}  // namespace
}  // namespace halvex::common
