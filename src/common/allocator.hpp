// The process's malloc settings and the hook that hands free heap pages back to the system.
//
// The platform allocator is glibc malloc. Left alone it gives each busy thread an arena of its
// own (up to 8 per core) and raises its mmap threshold after every large free, so the memory an
// index build frees stays in dozens of arenas: after the Debian catalogue import the server
// held ~390 MB resident for ~65 MB in use. configure_allocator fixes the mmap and trim
// thresholds; release_free_memory returns what builds and imports freed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace halvex::common {

// mallopt parameters; 0 leaves glibc's own value (and its dynamic adjustment) in place.
struct AllocatorSettings {
  int arena_max = 0;               // M_ARENA_MAX
  std::size_t mmap_threshold = 0;  // M_MMAP_THRESHOLD, bytes
  std::size_t trim_threshold = 0;  // M_TRIM_THRESHOLD, bytes

  bool operator==(const AllocatorSettings&) const = default;
};

// The settings the server runs with (chosen by measurement, see allocator.cpp).
AllocatorSettings default_allocator_settings();

// `settings` less every parameter that a GLIBC_TUNABLES text already sets
// ("glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=..."): the operator's choice wins.
AllocatorSettings without_tunables(AllocatorSettings settings, std::string_view tunables);

// Applies the default settings, less those set in GLIBC_TUNABLES. Call first thing in main,
// before any other thread starts. False when mallopt refused a parameter (the rest are still
// applied); the allocator then keeps its own value for it.
bool configure_allocator();
// Applies `settings` as given.
bool configure_allocator(const AllocatorSettings& settings);

// Hands the free pages of every arena back to the system (malloc_trim(0)). Any thread may call
// it at any time. Not cheap: it walks every free chunk, holding one arena's lock at a time;
// after the Debian catalogue import (250 MB resident, 8 arenas) it took ~210 ms and freed
// ~120 MB, ~20 ms when called again. Call it after large frees, off the request path.
void release_free_memory();
// The same unless another thread is trimming already: then it returns false at once, since a
// second walk behind the first would find nothing more to free. For hooks that several jobs
// may fire together.
bool try_release_free_memory();

// Trims once no call has come for `quiet`: a burst of imports pays for one trim after its last
// request instead of one trim racing each next request for the arena locks. Each call moves the
// deadline; one background thread, started on first use, waits for it.
void release_free_memory_when_quiet(std::chrono::milliseconds quiet);

// While one lives, the quiet trim and its work do not start: a write under way is not a pause,
// however long its save takes. Its end counts as a release_free_memory_when_quiet(quiet) call.
class QuietHold {
 public:
  explicit QuietHold(std::chrono::milliseconds quiet);
  ~QuietHold();
  QuietHold(const QuietHold&) = delete;
  QuietHold& operator=(const QuietHold&) = delete;

 private:
  std::chrono::milliseconds quiet_;
};

// Lets go of `held` on a background thread, started on first use: the last reference to a
// large structure (the index a write replaced) is dropped there, so the request that
// replaced it does not wait for its memory to be freed. Items still queued at exit are not
// freed.
void release_in_background(std::shared_ptr<const void> held);

// Adds work the quiet trim's thread does before each trim, in the order added, with the trim
// threshold lowered to 128 KiB meanwhile. The server packs newly built segments there
// (collection::pack_all_segments): that thread allocates nothing else, so the copies take
// pages of their own and the pages of the builds can go back; and it has kept threads free a
// block (nudge_thread_arena). Returns an id for remove_quiet_release_work.
std::uint64_t add_quiet_release_work(std::function<void()> work);
// Removes that work; a pass already running may still call it once.
void remove_quiet_release_work(std::uint64_t id);

// Frees a block of 256 KiB on the calling thread. glibc hands back the free top of a thread's
// arena only on a free of at least 64 KiB that leaves more than the trim threshold there
// (malloc_trim leaves those tops alone): quiet work calls this on threads whose arenas hold
// the buffers of a burst.
void nudge_thread_arena();

// Hands the free memory of the calling thread's arena back to the system, for a thread that
// has just freed a burst of its own allocations (an ingest connection whose session ended):
// glibc merges the arena's free blocks into its top and, with the trim threshold lowered for
// the call, trims that top (malloc_trim leaves a thread arena's top alone). The thread keeps a
// 64 KiB block of its arena for the quiet pass (release_free_memory_when_quiet(quiet)), whose
// free trims that top again once blocks still held elsewhere, or the thread's own free-list
// handed back when it ends, have joined it; the pass's trim then frees the pages below blocks
// that stay in use.
void release_thread_arena(std::chrono::milliseconds quiet);

// glibc's totals over all arenas and mapped chunks (mallinfo2).
struct AllocatorStats {
  std::uint64_t in_use_bytes = 0;  // handed out to the program
  std::uint64_t system_bytes = 0;  // taken from the system
};
AllocatorStats allocator_stats();

}  // namespace halvex::common
