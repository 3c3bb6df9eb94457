// Collection: one live collection: its schema, its atomically swapped bundle and overlay
// snapshots, realtime writes, overlay compaction and batch writes.
//
// Readers load snapshots without locking and keep them. Overlay writers are serialised by
// the overlay write lock; every bundle publication goes through the bundle-writer lock, so a
// compaction, a batch write, a commit and a segment merge never lose each other's results.
// Lock order: bundle-writer lock before overlay write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection/auto_compaction_gate.hpp"
#include "collection/overlay.hpp"
#include "collection/overlay_sink.hpp"
#include "common/result.hpp"
#include "index/index_bundle.hpp"
#include "schema/schema_def.hpp"

namespace halvex::collection {

struct CompactionResult {
  std::vector<std::string> purged_ids;  // folded document ids in overlay order, then tombstones
  std::uint64_t docs_compacted = 0;
  std::uint32_t total_docs = 0;
  std::optional<std::uint64_t> compact_ms;  // absent when nothing was folded
};

using BundlePtr = std::shared_ptr<const index::IndexBundle>;
using OverlayPtr = std::shared_ptr<const Overlay>;

class Collection {
 public:
  // A collection with the bundle IndexBundle::empty(schema) and an empty overlay.
  // `created_at` 0 takes the current Unix time; `life` 0 takes a fresh life (new_collection_life).
  Collection(std::shared_ptr<const schema::Schema> schema,
             std::optional<std::filesystem::path> data_dir,
             std::shared_ptr<OverlaySink> overlay_flush = nullptr, std::uint64_t created_at = 0,
             std::uint64_t life = 0);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::string& name() const { return name_; }
  // The life of the name this collection is: set at creation, kept through schema changes,
  // suspends and restarts, never given to a later collection of the name. What a request leaves
  // behind (analytics events and counts) belongs to one life.
  std::uint64_t life() const { return life_; }
  const std::shared_ptr<const schema::Schema>& schema() const { return schema_; }
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  bool is_realtime() const;

  BundlePtr current_bundle() const { return bundle_.load(); }
  OverlayPtr current_overlay() const { return overlay_.load(); }
  // Both snapshots, overlay first: a compaction publishes its bundle before it drops the folded
  // entries from the overlay, so this order never misses a folded document.
  struct Snapshot {
    OverlayPtr overlay;
    BundlePtr bundle;
  };
  Snapshot snapshot() const;
  std::shared_ptr<const index::IndexSegment> primary_segment() const {
    return current_bundle()->primary_segment();
  }

  // Publishes `bundle` under the bundle-writer lock and sets updated_at.
  void store_bundle(index::IndexBundle bundle);
  // The bundle-writer lock, for callers that derive a bundle from the current one
  // (ingest commits, segment merges); publish with store_bundle_locked while holding it.
  std::unique_lock<std::mutex> lock_bundle_writes() {
    return std::unique_lock<std::mutex>(bundle_mutex_);
  }
  void store_bundle_locked(index::IndexBundle bundle);
  // Publishes `bundle`, a bundle of the same documents as `expected` (its segments packed),
  // only while `expected` is still the current bundle; updated_at stays. False when another
  // writer published first.
  bool replace_bundle_if_current(const BundlePtr& expected, index::IndexBundle bundle);
  // The segment becomes the whole index (IndexBundle::from_segment with this schema).
  void install_segment(index::IndexSegment segment);
  // Publishes `bundle` only while `generation` is still build_generation, checked and
  // published under the bundle-writer lock: an older build never replaces a newer one. False
  // when a newer commit or import superseded it.
  bool store_bundle_if_generation(std::uint64_t generation, index::IndexBundle bundle);

  // Inserts or replaces the document by its id; returns the new overlay's document count.
  // Fails, changing nothing, when the collection keeps an overlay store and the document
  // cannot be encoded for it (an id or array longer than 65535: BadRequest) or the store's
  // queue has no room for it (ServiceUnavailable).
  Result<std::size_t> overlay_upsert(schema::TypedDocument doc);
  // Tombstones the id (whether or not any snapshot holds it). Fails, changing nothing, when
  // the store's queue has no room for it (ServiceUnavailable).
  Status overlay_delete(std::string id);
  // Realtime writers ask before a write: ErrorKind::ServiceUnavailable while the collection's
  // overlay store cannot commit (a write accepted then might never reach disk), else ok.
  Status check_overlay_writable() const;
  // Waits (until `deadline`) for the overlay store to write every change offered so far; ok
  // without a store. A save calls it after it takes the bundle it writes and before it writes
  // it (see OverlaySink::wait_written).
  Status wait_overlay_written(std::chrono::steady_clock::time_point deadline) const;
  // Upserts `upserts`, then tombstones `deletes`, publishing one overlay snapshot for all of
  // them (defined in overlay_batch.cpp). Fails, changing nothing, when the collection keeps an
  // overlay store and a document cannot be encoded for it, or the store's queue has no room
  // for all of them.
  Status overlay_write_batch(std::vector<schema::TypedDocument> upserts,
                             std::vector<std::string> deletes);

  // Bundle live count + overlay documents - overlay ids and tombstones the bundle holds live.
  std::uint32_t num_documents() const;

  // Folds the overlay into a new segment (see compaction.cpp).
  CompactionResult compact_overlay();
  // Realtime: overlay upserts; batch: rebuild from every live document plus `docs`.
  // Returns false when `docs` is empty (nothing done). Persistence is the caller's.
  Result<bool> add_documents(std::vector<schema::TypedDocument> docs);
  // How many overlay compactions have published their bundle. A save reads it before it takes
  // the bundle it writes, and hands it to purge_overlay_store.
  std::uint64_t overlay_folds() const { return overlay_folds_.load(); }
  // After a save of a bundle that holds the first `saved_folds` folds (overlay_folds() read
  // before that bundle was taken): purges from the overlay store every id whose last write
  // that bundle holds. A compaction notes, per id it folds, the fold that took the id's last
  // write; an id whose later write is still in the overlay, or was folded by a fold the bundle
  // lacks, stays in the store until a save covers that write. `saved_ids` are ids the caller
  // knows the saved bundle holds in their last form (a schema change's rebuilt documents);
  // they are purged on the same terms. No-op without an overlay store.
  void purge_overlay_store(const std::vector<std::string>& saved_ids, std::uint64_t saved_folds);
  // Ids folded and not yet purged from the overlay store.
  std::size_t unpurged_count() const;

  // The overlay flush sink; set once at creation or recovery, taken on suspend, drop or
  // shutdown. Taking it retires the collection (see is_retired).
  void set_overlay_flush(std::shared_ptr<OverlaySink> sink);
  std::shared_ptr<OverlaySink> take_overlay_flush();
  bool has_overlay_flush() const;
  // The sink as it is now (null when none), left in place.
  std::shared_ptr<OverlaySink> overlay_flush() const;
  // Whether the collection has been replaced (schema change), dropped, suspended or drained at
  // shutdown. Its overlay writes are refused from then on (ServiceUnavailable, nothing
  // changed): a writer that resolved it before that moment would otherwise change an object no
  // reader and no store sees again and acknowledge a write that is lost. Such a writer
  // resolves the name again (see retired_error).
  bool is_retired() const;

  std::atomic<std::uint64_t> created_at{0};
  std::atomic<std::uint64_t> updated_at{0};
  std::atomic<std::uint64_t> last_compaction_at{0};
  std::atomic<std::uint64_t> build_generation{0};
  std::atomic<std::uint64_t> last_save_at{0};
  std::atomic<bool> compacting{false};
  // The automatic compaction after writes that leave the overlay large: one pending or
  // running at a time, whichever path asks (services::queue_auto_compaction).
  AutoCompactionGate auto_compaction;

 private:
  friend class CollectionRegistry;

  Error queue_full() const;
  Error retired_error() const;

  std::string name_;
  std::uint64_t life_ = 0;
  std::optional<std::filesystem::path> data_dir_;
  std::shared_ptr<const schema::Schema> schema_;
  std::atomic<BundlePtr> bundle_;
  std::atomic<OverlayPtr> overlay_;
  mutable std::mutex overlay_mutex_;  // the overlay write lock; guards overlay_flush_
  std::shared_ptr<OverlaySink> overlay_flush_;
  bool retired_ = false;  // under overlay_mutex_
  // Per id folded and not yet purged from the overlay store: the fold (1-based, as counted by
  // overlay_folds_) that took its last write. Under overlay_mutex_.
  std::unordered_map<std::string, std::uint64_t> unpurged_;
  // The overlay store may not have taken this schema's field layout yet (a schema change's
  // wait for it ended first). Read and set by schema changes, which the write lock orders.
  std::atomic<bool> layout_unwritten_{false};
  std::mutex bundle_mutex_;  // the bundle-writer lock
  // Raised by a compaction after it publishes its bundle and before it drops what it folded
  // from the overlay.
  std::atomic<std::uint64_t> overlay_folds_{0};
};

// Unix seconds now; 0 before the epoch.
std::uint64_t unix_now_seconds();

// A new collection life: a non-zero number from the OS random source.
std::uint64_t new_collection_life();

// Every live document of `bundle` (deletion bitmaps honoured, every segment, bundle order)
// whose id `overlay` neither replaces nor tombstones, then the overlay's documents in overlay
// order: the order of their last writes, as one segment of the same writes holds them.
// Documents are renumbered from 0.
std::vector<schema::TypedDocument> live_documents(const index::IndexBundle& bundle,
                                                  const Overlay* overlay);

}  // namespace halvex::collection
