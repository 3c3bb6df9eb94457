// Overlay: a collection's realtime writes not yet folded into its bundle.
//
// Immutable once published. Every change returns a changed copy; copies share documents
// and unchanged pieces by pointer. The document list is cut into chunks of 64 slots and
// the id index and tombstones into 64 buckets by hash, so a copy costs about n/64 + 128
// pointer copies plus one chunk and one bucket, never a copy of any document.
//
// Documents stand in the order of their last write, the order one segment built from the same
// writes gives them (equal sort values are ordered by it). A write that takes a document out of
// its place (a delete, a rewrite) leaves an empty slot there, so no other document moves; once
// empty slots outnumber documents the list is closed up in one pass (amortised O(1) a write).
// Positions are slots: ascending in write order, stable within one snapshot, not dense.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/snapshot_stamp.hpp"
#include "schema/typed_document.hpp"

namespace halvex::collection {

using DocPtr = std::shared_ptr<const schema::TypedDocument>;

class Overlay {
 public:
  // Inserts or replaces the document of `doc->id`, as the newest document: a replaced one
  // leaves its place. Drops the id's tombstone.
  Overlay apply_upsert(DocPtr doc) const;
  Overlay apply_upsert(schema::TypedDocument doc) const;
  // Removes the id's document (the others keep their order) and tombstones it, also when the
  // overlay never held it.
  Overlay apply_delete(std::string_view id) const;
  // apply_upsert of each of `upserts` in order, then apply_delete of each of `deletes`, with one
  // pass over the documents.
  Overlay apply_batch(const std::vector<DocPtr>& upserts,
                      const std::vector<std::string>& deletes) const;
  // An overlay of `docs` (in this order, ids unique) and `tombstones` (ids disjoint from the
  // documents'), built in one go.
  static Overlay build(std::vector<DocPtr> docs, const std::vector<std::string>& tombstones);

  // The document of `id`, or nullptr (a tombstoned id has none). Valid while this overlay
  // snapshot is held.
  const schema::TypedDocument* get(std::string_view id) const;
  DocPtr get_shared(std::string_view id) const;
  // The slot of the id's document.
  std::optional<std::size_t> position_of(std::string_view id) const;
  bool is_tombstoned(std::string_view id) const;
  // A document or a tombstone of `id`.
  bool contains(std::string_view id) const { return position_of(id) || is_tombstoned(id); }

  std::size_t doc_count() const { return live_; }
  std::size_t tombstone_count() const { return tombstone_count_; }
  bool empty() const { return live_ == 0 && tombstone_count_ == 0; }
  // This overlay object's own number (never another's, a copy's included): what names the
  // snapshot in the result cache's key.
  std::uint64_t stamp() const { return stamp_.value(); }

  // Slots in use: positions run below it. Empty slots hold nullptr.
  std::size_t slot_count() const { return size_; }
  const DocPtr& doc_at(std::size_t pos) const;
  // f(position, document) for every document, in overlay order.
  template <class F>
  void for_each_doc(F&& f) const {
    std::size_t pos = 0;
    for (const auto& chunk : chunks_) {
      for (const DocPtr& d : *chunk) {
        if (d) f(pos, *d);
        ++pos;
      }
    }
  }
  // Every document in overlay order.
  std::vector<DocPtr> docs() const;
  // Every tombstoned id, in byte order.
  std::vector<std::string> tombstones() const;

 private:
  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kBuckets = 64;
  // The low 32 bits of the id's hash (the bucket comes from the high ones; lookups compare
  // the id itself), so a bucket copied by a write is half the size.
  struct IdEntry {
    std::uint32_t hash;
    std::uint32_t pos;
  };
  using Chunk = std::vector<DocPtr>;
  using IdBucket = std::vector<IdEntry>;                                // sorted by hash
  using TombBucket = std::vector<std::pair<std::uint64_t, std::string>>;  // sorted

  void push_doc(DocPtr doc);
  // Empties the slots at `positions` (ascending, distinct, each holding a document) and drops
  // their id index entries; each chunk and bucket touched is copied once.
  void clear_positions(const std::vector<std::uint32_t>& positions);
  // Closes up the empty slots once they outnumber the documents (and a chunk's worth).
  void close_up_if_sparse();
  IdBucket& mutable_id_bucket(std::uint64_t hash);
  void index_insert(std::uint64_t hash, std::uint32_t pos);
  void tomb_insert(std::uint64_t hash, std::string_view id);
  void tomb_erase(std::uint64_t hash, std::string_view id);

  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::size_t size_ = 0;  // slots
  std::size_t live_ = 0;  // documents
  std::vector<std::shared_ptr<const IdBucket>> ids_;      // empty or kBuckets
  std::vector<std::shared_ptr<const TombBucket>> tombs_;  // empty or kBuckets
  std::size_t tombstone_count_ = 0;
  common::SnapshotStamp stamp_;
};

}  // namespace halvex::collection
