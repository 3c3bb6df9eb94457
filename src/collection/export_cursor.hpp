// ExportCursor: the live documents a selection names, written as JSON lines in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/live_selection.hpp"
#include "collection/overlay.hpp"
#include "index/index_bundle.hpp"
#include "search/hit_projection.hpp"

namespace halvex::collection {

// One narrowing of every exported object: keep only the listed top-level members (Include)
// or remove them (Exclude). Names compare as bytes; "id" is a member like any other.
struct ExportProjection {
  enum class Kind : std::uint8_t { Include, Exclude };
  Kind kind = Kind::Include;
  std::vector<std::string> names;
};

// Documents in the order of `refs`, one compact JSON object each, separated by one line
// feed: every chunk but the first starts with the separator, none ends with one. A chunk ends
// at kChunkDocs documents or once it holds kChunkBytes (at least one document); a ref whose
// document cannot be read is skipped. Documents are converted in parallel a batch at a time,
// order kept: the first batch is one document, each next one holds about kBatchBytes by the
// average size of the documents so far (at least one document, at most kBatchDocs and eight
// times the last), so that memory is bounded by about one batch whatever the documents weigh.
// A caller that counts what the cursor holds gives each batch its room before it is made
// (convert_batch), and the batch stops there. Holds the snapshots it reads. One
// thread at a time. With a scoped key's field lists (`key_fields`) a document is rendered by
// the key's view of the schema and trimmed by them after `projections`
// (search::project_key_document).
class ExportCursor {
 public:
  static constexpr std::size_t kChunkDocs = 500;
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBatchDocs = 8 * kChunkDocs;
  static constexpr std::size_t kBatchBytes = std::size_t{8} << 20;
  static constexpr std::size_t kFirstBatchDocs = 1;
  // What the first document is taken to weigh before any is converted.
  static constexpr std::size_t kFirstDocGuess = 64 << 10;

  ExportCursor(std::shared_ptr<const index::IndexBundle> bundle,
               std::shared_ptr<const Overlay> overlay, std::vector<LiveRef> refs,
               std::vector<ExportProjection> projections,
               std::optional<search::ProjectionLists> key_fields = std::nullopt);

  // The next chunk; nullopt once every document is written.
  std::optional<std::string> next();

  // Whether next() converts a batch first.
  bool needs_batch() const { return batch_next_ >= batch_.size() && pos_ < refs_.size(); }
  // A caller that takes room for each batch before it is made: converts the next batch (when
  // one is needed) within `room` bytes, and says what it came to. It is the most documents
  // from the next that fit the room, and at least one: more than the room only when that one
  // alone weighs more. The caller then takes it (take_batch) or drops it (drop_batch): the
  // cursor then knows what the next document weighs (next_doc_bytes) and converts it again
  // once asked. next() converts and takes batches itself.
  std::uint64_t convert_batch(std::uint64_t room);
  void take_batch();
  void drop_batch();
  // Whether a chunk is being joined, to go on into the next batch.
  bool joining() const { return chunk_docs_ > 0; }
  // Ends that chunk as it is: next() hands it out without converting more.
  void cut();
  // What the next document is taken to weigh: what it came to when dropped, else what its
  // stored columns say (collection::live_bytes), else the average of those converted, else
  // kFirstDocGuess.
  std::uint64_t next_doc_bytes() const;
  // About what the next batch will hold, by the documents converted so far and a quarter more.
  std::uint64_t next_batch_bytes() const;
  // The converted text held and not yet handed out (the rest of the batch, the chunk being
  // joined); the refs, and a batch converted and not yet taken, are not counted.
  std::uint64_t held_bytes() const {
    return batch_left_ + (chunk_docs_ > 0 ? chunk_.capacity() : 0);
  }

 private:
  // How many refs the next batch converts at most.
  std::size_t next_batch_docs() const;
  std::uint64_t average_doc_bytes() const;
  // The average and a quarter: what a batch is sized by, so that it seldom stops at its room.
  std::uint64_t padded_doc_bytes() const;
  // Ends the chunk being joined (when it holds a document).
  void end_chunk();

  std::shared_ptr<const index::IndexBundle> bundle_;
  std::shared_ptr<const Overlay> overlay_;
  std::vector<LiveRef> refs_;
  std::vector<ExportProjection> projections_;
  std::optional<search::ProjectionLists> key_fields_;
  std::shared_ptr<const schema::Schema> schema_;  // the bundle's, or the key's view of it
  std::size_t pos_ = 0;                           // next ref to convert
  bool wrote_any_ = false;  // a document was written: later chunks start with a line feed
  std::vector<std::string> batch_;
  std::size_t batch_next_ = 0;
  std::uint64_t batch_left_ = 0;  // bytes of batch_[batch_next_..]
  std::string chunk_;             // being joined: continues into the next batch
  std::size_t chunk_docs_ = 0;    // documents in chunk_
  std::size_t batch_docs_ = 0;    // refs the last batch converted
  std::uint64_t seen_docs_ = 0;   // documents converted so far
  std::uint64_t seen_bytes_ = 0;  // their bytes
  // A batch converted and not yet taken: its documents' text (empty where a ref had none),
  // how many refs it covers, and what it came to.
  std::vector<std::string> pending_;
  std::vector<std::uint8_t> pending_present_;
  std::size_t pending_docs_ = 0;
  std::uint64_t pending_bytes_ = 0;
  std::uint64_t dropped_next_ = 0;  // what the next document came to when its batch was dropped
};

}  // namespace halvex::collection
