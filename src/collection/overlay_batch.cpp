// Collection::overlay_write_batch: many overlay writes published as one snapshot.
#include "collection/collection.hpp"
#include "persistence/binary_document.hpp"

namespace halvex::collection {

// Wraps the documents for sharing before taking the lock, then builds the next overlay, queues the
// batch for disk when a flush is configured, and publishes; any error returns before the exchange,
// leaving the current overlay in place.
Status Collection::overlay_write_batch(std::vector<schema::TypedDocument> upserts,
                                       std::vector<std::string> deletes) {
  if (upserts.empty() && deletes.empty()) return {};
  std::vector<DocPtr> docs;
  docs.reserve(upserts.size());
  bool all_fit = true;
  for (auto& d : upserts) {
    // Checked before the move below empties the document.
    all_fit = all_fit && persistence::fits_record(d);
    docs.push_back(std::make_shared<const schema::TypedDocument>(std::move(d)));
  }
  OverlayPtr previous;  // released after the lock
  std::lock_guard lock(overlay_mutex_);
  if (retired_) return std::unexpected(retired_error());
  if (overlay_flush_ && !all_fit) {
    return fail(ErrorKind::BadRequest,
                "Document cannot be stored: its id or an array holds more than 65535 entries.");
  }
  // The lock spans load to exchange, so another writer holding it cannot have its changes
  // overwritten. apply_batch must also read docs and deletes before they are moved into the queue.
  Overlay next = overlay_.load()->apply_batch(docs, deletes);
  // Queued for disk before it is visible, all or nothing.
  if (overlay_flush_ && !overlay_flush_->write(std::move(docs), std::move(deletes), schema_)) {
    return std::unexpected(queue_full());
  }
  previous = overlay_.exchange(std::make_shared<const Overlay>(std::move(next)));
  return {};
}

}  // namespace halvex::collection
