// Memory probe and allocator hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvex::collection {

// The process's resident set size in bytes from /proc/self/statm (pages × 4096), or nothing.
std::optional<std::uint64_t> resident_memory_bytes();
// The resident page count of a statm text times 4096; nothing when it does not parse.
std::optional<std::uint64_t> parse_statm_resident(std::string_view text);

// Hands the heap's free pages back to the system (common::try_release_free_memory: skipped
// while another thread trims) and emits the DEBUG event "purged allocator caches". Any
// thread, any time; never fails. Takes ~200 ms on a 250 MB heap: call it off request paths.
void purge_allocator_caches();

}  // namespace halvex::collection
