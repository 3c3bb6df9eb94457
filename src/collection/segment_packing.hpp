// Moving freshly built segments into memory of their own (IndexSegment::packed_copy), so the
// pages their builds' temporaries used can go back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"

namespace halvex::collection {

// Replaces each unpacked segment of the collection's bundle by its packed copy and publishes
// the result, unless a writer published another bundle meanwhile (the copies are dropped
// then). The copies live beside their originals until then, so they are made only while
// their memory estimates add up to at most `max_bytes`; the other segments are left as they
// are. Returns the number of segments replaced.
std::size_t pack_segments(Collection& collection, std::uint64_t max_bytes);

// pack_segments over every collection of the registry, each with a quarter of
// `available_bytes` (the system's available memory; 0 when unknown packs nothing).
std::size_t pack_all_segments(const CollectionRegistry& registry, std::uint64_t available_bytes);

}  // namespace halvex::collection
