// BuildPool: task_arena plus a scheduler observer that names the arena's threads.
#include "builder/build_pool.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/allocator.hpp"

namespace halvex::builder {
namespace {

// The name a thread had before it entered a build arena (Linux names hold 15 bytes).
thread_local char saved_name[16];
// True on a thread from a successful name read on entry until the name is restored on exit.
thread_local bool name_saved = false;

// The callbacks run on the thread that enters or leaves the arena, so pthread_self() and the
// thread-local name belong to that thread.
class NamingObserver final : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}

  void on_scheduler_entry(bool /*is_worker*/) override {
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot < 0) return;
    // The old name must be read before the new one is set; if the read fails, exit leaves the name
    // alone.
    name_saved = pthread_getname_np(pthread_self(), saved_name, sizeof saved_name) == 0;
    const std::string name = fmt::format("build-{}", slot);
    pthread_setname_np(pthread_self(), name.c_str());
  }

  void on_scheduler_exit(bool /*is_worker*/) override {
    if (!name_saved) return;
    pthread_setname_np(pthread_self(), saved_name);
    name_saved = false;
  }
};

}  // namespace

void nudge_worker_arenas() {
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  std::atomic<int> came{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  // One piece per thread: each waits for the others, so that no thread takes two.
  tbb::parallel_for(
      tbb::blocked_range<int>(0, threads, 1),
      [&](const tbb::blocked_range<int>&) {
        common::nudge_thread_arena();
        came.fetch_add(1, std::memory_order_relaxed);
        // The deadline ends the wait when fewer threads come than asked for: with 8 expected and 5
        // present, those 5 stop after the 20 ms.
        while (came.load(std::memory_order_relaxed) < threads &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      },
      tbb::static_partitioner());
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// The observer is built on the arena, so the arena is declared first and destroyed last.
struct BuildPool::Impl {
  tbb::task_arena arena;
  NamingObserver observer;

  // One slot is reserved for the calling thread: 4 workers means the caller and up to 3 pool
  // threads.
  explicit Impl(unsigned workers) : arena(static_cast<int>(workers), 1), observer(arena) {
    arena.initialize();
    observer.observe(true);
  }
  ~Impl() {
    // Observation stops before the arena ends, so no callback reaches an observer being destroyed.
    observer.observe(false);
    arena.terminate();
  }
};

// Zero workers becomes one. The pool is built from the clamped workers_, which is declared before
// impl_.
BuildPool::BuildPool(unsigned workers)
    : workers_(std::max(1u, workers)), impl_(std::make_unique<Impl>(workers_)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
BuildPool::~BuildPool() = default;

void BuildPool::run(const std::function<void()>& work) { impl_->arena.execute(work); }

}  // namespace halvex::builder
