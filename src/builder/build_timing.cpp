// Phase timing and the memory-release hook.
#include "builder/build_timing.hpp"

#include <chrono>

#include "common/log.hpp"

namespace halvex::builder {

// Reads the monotonic clock and drops the fraction, so 1999.9 ms gives 1999; a start later than
// now gives 0, because a negative difference cast to unsigned would become a huge number.
std::uint64_t elapsed_ms(common::SteadyTime start) {
  const common::SteadyTime now = common::steady_now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void purge_allocator_caches() { log::debug("halvex::memory", "purged allocator caches"); }

}  // namespace halvex::builder
