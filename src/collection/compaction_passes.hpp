// The scheduler's two compaction passes: overlay folding of every realtime collection and
// segment merging of collections with many segments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "collection/storage_hooks.hpp"
#include "schema/typed_document.hpp"

namespace halvex::collection {

inline constexpr std::size_t kMinSegmentsToCompact = 8;
inline constexpr std::uint32_t kSafeRebuildCap = 5'000'000;
inline constexpr std::uint64_t kGroupByteBudget = std::uint64_t{1} << 31;

// Folds the overlay of every realtime collection with pending writes; each persistent one is
// saved on a detached thread, which purges the folded ids from its overlay store once the
// save succeeded. Returns the number of collections compacted.
std::uint64_t compact_all_overlays(CollectionRegistry& registry);

// Rebuilds a bundle of at least 8 segments and at most 5,000,000 documents into fewer
// segments of at most 2^31 estimated bytes; true when a rebuilt bundle was published.
// Persistent collections are saved on a detached thread. Nothing is done while the
// collection's `compacting` flag is taken.
bool compact_segments(const std::optional<std::filesystem::path>& data_dir,
                      const std::shared_ptr<Collection>& collection, const StorageHooks& hooks);

// Planning size of one document: 32 + id bytes + per value 16 + the value's size.
std::uint64_t estimated_document_bytes(const schema::TypedDocument& doc);
// One-past-the-end document index of each group (greedy, budget inclusive).
std::vector<std::size_t> plan_groups(const std::vector<std::uint64_t>& sizes,
                                     std::uint64_t budget = kGroupByteBudget);

}  // namespace halvex::collection
