// What the sampler thread and the banner read of the collection registry.
#pragma once

#include <memory>
#include <vector>

#include "app/banner.hpp"
#include "collection/collection_registry.hpp"
#include "index/memory_sampler.hpp"

namespace halvex::app {

// The index memory sampler's view of the registry: every collection's current bundle and,
// for realtime collections, its overlay's document and tombstone counts. Snapshots only: it
// never waits for a writer.
index::CollectionSource registry_collection_source(
    std::shared_ptr<const collection::CollectionRegistry> registry);

// The banner's collections block: name and bundle document count (overlay documents are not
// counted), in the registry's iteration order.
std::vector<BannerCollection> banner_collections(const collection::CollectionRegistry& registry);

}  // namespace halvex::app
