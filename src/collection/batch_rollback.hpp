// BatchRollback: what a batch write publishes again when its save fails, held as lightly as
// the write allows while the save runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "collection/collection.hpp"
#include "index/index_bundle.hpp"

namespace halvex::collection {

class BatchRollback {
 public:
  // Undoes to `previous` (held until release_before_save lets it go).
  explicit BatchRollback(BundlePtr previous);

  // Called after a batch write published `installed` over `previous` with `added` new
  // documents (after deduplication), before its save into `data_dir`. When that save will
  // write the segment whole (persistence::save_may_append is false), the new documents' own
  // segment (IndexBundle::appended) is dropped from the published bundle, and `installed`
  // is set to what is published then. When, besides, the installed segment holds previous's
  // live documents in order followed by the `added` ones (nothing replaced or left out, one
  // schema), `previous` is let go: a failed save then gets those documents back by merging
  // the installed segment without its last `added` documents, which answers every query as
  // previous did. Holding the write's collection write lock.
  void release_before_save(Collection& collection, const std::string& data_dir,
                           BundlePtr& installed, std::uint32_t added);

  // Whether `previous` is still held (false once release_before_save let it go).
  bool holds_previous() const { return previous_ != nullptr; }

  // The bundle to publish again after a failed save.
  index::IndexBundle bundle() const;

 private:
  BundlePtr previous_;
  // Without previous_: the installed bundle, whose first kept_ documents were previous's.
  BundlePtr installed_;
  std::uint32_t kept_ = 0;
};

}  // namespace halvex::collection
