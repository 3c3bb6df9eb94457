// Memory probe, allocator hook and removal of a dropped collection's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace halvex::collection {

// The process's resident set size in bytes from /proc/self/statm (pages × 4096), or nothing.
std::optional<std::uint64_t> resident_memory_bytes();
// The resident page count of a statm text times 4096; nothing when it does not parse.
std::optional<std::uint64_t> parse_statm_resident(std::string_view text);

// Hands the heap's free pages back to the system (common::try_release_free_memory: skipped
// while another thread trims) and emits the DEBUG event "purged allocator caches". Any
// thread, any time; never fails. Takes ~200 ms on a 250 MB heap: call it off request paths.
void purge_allocator_caches();

// Removes <data_dir>/indexes/<name> (its failure is returned and stops here),
// <data_dir>/text/<name> and the collection's text column files <name>_text_<digits>.dat in
// <data_dir>/text (other failures ignored). Missing entries are not errors.
Status remove_collection_files(const std::filesystem::path& data_dir, std::string_view name);

// True for exactly "<name>_text_<one or more digits>.dat".
bool is_text_column_file_of(std::string_view file_name, std::string_view name);

}  // namespace halvex::collection
