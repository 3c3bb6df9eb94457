// StoreOverlaySink: offers overlay operations to the overlay store's flush queue.
#include "collection/store_overlay_sink.hpp"

#include "persistence/overlay_store.hpp"

namespace halvex::collection {

// Passes a collection's overlay operations to the flush task that open_store_overlay_sink starts.
// Each method wraps its arguments as overlay operations and offers them to the one sender held in
// flush_, which the destructor closes.
StoreOverlaySink::~StoreOverlaySink() { flush_.sender.close(); }

bool StoreOverlaySink::write(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
                             std::vector<std::string> deletes,
                             std::shared_ptr<const schema::Schema> schema) {
  // Only a full queue gives false. True means the operations were not turned away for lack of
  // room, not that they are on disk.
  return flush_.sender.offer_all(persistence::overlay_writes(std::move(upserts), std::move(deletes),
                                                             schema)) !=
         persistence::OfferStatus::Full;
}

// The status of the offer is discarded, so the result is true even when the queue did not take the
// purge.
bool StoreOverlaySink::purge(std::vector<std::string> ids) {
  (void)flush_.sender.offer_upkeep(
      persistence::OverlayOp{persistence::OverlayOp::Purge{std::move(ids)}});
  return true;
}

bool StoreOverlaySink::relayout(std::shared_ptr<const schema::Schema> schema) {
  return flush_.sender.offer(
             persistence::OverlayOp{persistence::OverlayOp::Relayout{std::move(schema)}},
             std::chrono::milliseconds{0}) != persistence::OfferStatus::Full;
}

Result<std::shared_ptr<OverlaySink>> open_store_overlay_sink(const std::filesystem::path& data_dir,
                                                             std::string_view collection,
                                                             std::uint64_t interval_ms) {
  auto store = persistence::OverlayStore::open(data_dir, collection);
  if (!store) return std::unexpected(store.error());
  // The store moves into the flush task, so the sink keeps only the handle returned here.
  auto flush = persistence::spawn_overlay_flush_task(std::move(*store), interval_ms);
  if (!flush) return std::unexpected(flush.error());
  return std::make_shared<StoreOverlaySink>(std::move(*flush));
}

}  // namespace halvex::collection
