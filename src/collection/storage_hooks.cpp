// default_storage_hooks: the persistence module's saving services.
#include "collection/storage_hooks.hpp"

#include "collection/store_overlay_sink.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/segment_generation.hpp"

namespace halvex::collection {

// Fills in the three saving hooks with lambdas that forward to the persistence module or to
// open_store_overlay_sink. The compaction_observed, save_queued and save_observed hooks stay
// empty.
StorageHooks default_storage_hooks() {
  StorageHooks h;
  h.claim_segment_generation = [](const std::filesystem::path& dir, const std::string& name) {
    return persistence::claim_segment_generation(dir.string(), name);
  };
  h.persist_bundle = [](const std::filesystem::path& dir, const std::string& name,
                        const index::IndexBundle& bundle) -> Status {
    auto r = persistence::persist_bundle(dir.string(), name, bundle);
    // The hook's type is a bare Status, so only the error is carried over and a success value of
    // persist_bundle is dropped.
    if (!r) return std::unexpected(r.error());
    return {};
  };
  h.open_overlay_store = [](const std::filesystem::path& dir, const std::string& name,
                            std::uint64_t interval_ms) {
    return open_store_overlay_sink(dir, name, interval_ms);
  };
  return h;
}

}  // namespace halvex::collection
