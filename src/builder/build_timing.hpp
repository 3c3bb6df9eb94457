// Phase timing and the memory-release hook shared by the build phases.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/clock.hpp"

namespace halvex::builder {

// Target of every builder event.
inline constexpr std::string_view kBuilderTarget = "halvex::ingest::builder";

// Whole milliseconds of the monotonic clock since `start`, truncated; 0 when the clock reads
// earlier than `start`.
std::uint64_t elapsed_ms(common::SteadyTime start);

// The memory-release hook called after large build steps: emits the DEBUG event
// "purged allocator caches" (target halvex::memory) and does nothing else.
void purge_allocator_caches();

}  // namespace halvex::builder
