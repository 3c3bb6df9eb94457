// ExportCursor: the live documents a selection names, written as JSON lines in chunks.
#pragma once

#include <cstddef>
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
// feed: every chunk but the first starts with the separator, none ends with one. Chunks hold
// kChunkDocs documents (the last fewer); a ref whose document cannot be read is skipped.
// Documents are converted in parallel, kChunksPerBatch chunks at a time, order kept; memory
// is bounded by one batch. Holds the snapshots it reads. One thread at a time. With a scoped
// key's field lists (`key_fields`) a document is rendered by the key's view of the schema and
// trimmed by them after `projections` (search::project_key_document).
class ExportCursor {
 public:
  static constexpr std::size_t kChunkDocs = 500;
  static constexpr std::size_t kChunksPerBatch = 8;

  ExportCursor(std::shared_ptr<const index::IndexBundle> bundle,
               std::shared_ptr<const Overlay> overlay, std::vector<LiveRef> refs,
               std::vector<ExportProjection> projections,
               std::optional<search::ProjectionLists> key_fields = std::nullopt);

  // The next chunk; nullopt once every document is written.
  std::optional<std::string> next();

 private:
  void fill_batch();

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
};

}  // namespace halvex::collection
