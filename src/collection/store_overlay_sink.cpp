// StoreOverlaySink: offers overlay operations to the overlay store's flush queue.
#include "collection/store_overlay_sink.hpp"

#include "persistence/overlay_store.hpp"

namespace halvex::collection {

StoreOverlaySink::~StoreOverlaySink() { flush_.sender.close(); }

// A full queue waits (bounded) for room; an operation still refused is logged by the queue
// with its id, never dropped silently. A closed queue drops it by design.
void StoreOverlaySink::upsert(std::shared_ptr<const schema::TypedDocument> document,
                              std::shared_ptr<const schema::Schema> schema) {
  flush_.sender.offer(persistence::OverlayOp{
      persistence::OverlayOp::Upsert{std::move(document), std::move(schema)}});
}

void StoreOverlaySink::remove(std::string id) {
  flush_.sender.offer(persistence::OverlayOp{persistence::OverlayOp::Delete{std::move(id)}});
}

void StoreOverlaySink::purge(std::vector<std::string> ids) {
  flush_.sender.offer(persistence::OverlayOp{persistence::OverlayOp::Purge{std::move(ids)}});
}

Result<std::shared_ptr<OverlaySink>> open_store_overlay_sink(const std::filesystem::path& data_dir,
                                                             std::string_view collection,
                                                             std::uint64_t interval_ms) {
  auto store = persistence::OverlayStore::open(data_dir, collection);
  if (!store) return std::unexpected(store.error());
  auto flush = persistence::spawn_overlay_flush_task(std::move(*store), interval_ms);
  if (!flush) return std::unexpected(flush.error());
  return std::make_shared<StoreOverlaySink>(std::move(*flush));
}

}  // namespace halvex::collection
