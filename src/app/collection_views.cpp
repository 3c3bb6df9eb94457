// The sampler's collection source and the banner's collection list.
#include "app/collection_views.hpp"

namespace halvex::app {

// Gives the memory sampler and the banner their lists of collections, each built from a registry
// snapshot. The sampler's callable shares ownership of the registry and builds a new list on every
// call, while the banner's list is built once per call from a borrowed registry.
index::CollectionSource registry_collection_source(
    std::shared_ptr<const collection::CollectionRegistry> registry) {
  return [registry = std::move(registry)] {
    std::vector<index::SampledCollection> out;
    for (const auto& c : registry->snapshot()) {
      index::SampledCollection s;
      s.name = c->name();
      s.bundle = c->current_bundle();
      if (c->is_realtime()) {
        // Both counts are read through this one pointer, so they describe the same overlay.
        const auto overlay = c->current_overlay();
        s.overlay = index::OverlayFigures{overlay->doc_count(), overlay->tombstone_count()};
      }
      out.push_back(std::move(s));
    }
    return out;
  };
}

std::vector<BannerCollection> banner_collections(const collection::CollectionRegistry& registry) {
  std::vector<BannerCollection> out;
  for (const auto& c : registry.snapshot()) {
    out.push_back({c->name(), c->current_bundle()->doc_count});
  }
  return out;
}

}  // namespace halvex::app
