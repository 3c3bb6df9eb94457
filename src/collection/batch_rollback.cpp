// The rollback of a batch write whose save fails.
#include "collection/batch_rollback.hpp"

#include <utility>

#include "builder/segment_merge.hpp"
#include "persistence/bundle_persist.hpp"

namespace halvex::collection {

// Holds what is needed to restore the contents from before a batch write. It starts with the
// previous bundle itself; release_before_save may trade that for the installed bundle and a count
// of its leading documents, and bundle then rebuilds from whichever is held.
BatchRollback::BatchRollback(BundlePtr previous) : previous_(std::move(previous)) {}

void BatchRollback::release_before_save(Collection& collection, const std::string& data_dir,
                                        BundlePtr& installed, std::uint32_t added) {
  if (!installed || !installed->appended || !previous_) return;
  // A save that may append needs the new documents' segment and previous's segment (named by
  // the append only as long as it lives).
  if (persistence::save_may_append(data_dir, collection.name(), *installed)) return;
  index::IndexBundle whole(*installed);
  whole.appended.reset();
  // If another writer has published meanwhile, the previous bundle stays held and `installed` is
  // left as it was.
  if (!collection.replace_bundle_if_current(installed, std::move(whole))) return;
  installed = collection.current_bundle();
  // With 100 previous documents and 5 added, the segment must hold 105; had one replaced an old
  // document, 104 would fail the test.
  const bool previous_then_added =
      installed->segments.size() == 1 && installed->deleted.size() == 1 &&
      installed->deleted[0].isEmpty() && installed->schema == previous_->schema &&
      installed->schema != nullptr &&
      std::uint64_t{previous_->doc_count} + added == installed->segments[0]->doc_count() &&
      installed->doc_count == installed->segments[0]->doc_count();
  if (!previous_then_added) return;
  kept_ = previous_->doc_count;
  installed_ = installed;
  previous_.reset();
}

index::IndexBundle BatchRollback::bundle() const {
  if (previous_) return index::IndexBundle(*previous_);
  if (kept_ == 0) return index::IndexBundle::empty(installed_->schema);
  index::IndexBundle without_added;
  without_added.segments = installed_->segments;
  without_added.schema = installed_->schema;
  Roaring gone;
  // The range excludes its end: keeping 100 of 105 marks 100 to 104 as deleted.
  gone.addRange(kept_, installed_->segments[0]->doc_count());
  without_added.deleted = {std::move(gone)};
  without_added.doc_count = kept_;
  return builder::merge_bundle_segments(without_added);
}

}  // namespace halvex::collection
