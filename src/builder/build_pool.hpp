// BuildPool: the private work-stealing pool of one partial build.
#pragma once

#include <functional>
#include <memory>

namespace halvex::builder {

// The number of CPUs this process may run on (its affinity mask); 1 when unknown.
unsigned available_cpus();

// Has each thread of oneTBB's shared arena free a block (common::nudge_thread_arena), so that
// glibc hands back the free tops their arenas kept from a burst of parallel work (an export's
// conversions). Waits at most 20 ms for the threads to come.
void nudge_worker_arenas();

// A oneTBB arena of `workers` slots whose threads are named "build-{i}" (i the slot, from 0)
// while they work in it; a thread gets its previous name back when it leaves. The calling
// thread of run() takes a slot as well. One pool per build: concurrent builds never share
// one.
class BuildPool {
 public:
  explicit BuildPool(unsigned workers);
  ~BuildPool();
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;

  unsigned workers() const { return workers_; }

  // Runs `work` inside the pool and waits for it; tbb::parallel_for and friends called from
  // `work` use this pool's threads.
  void run(const std::function<void()>& work);

 private:
  struct Impl;
  unsigned workers_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvex::builder
