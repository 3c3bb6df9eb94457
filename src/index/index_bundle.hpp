// IndexBundle: a collection's searchable index: its segments (at least one; the first is the
// primary segment), one deletion bitmap per segment, the schema they were built under and
// where they were saved.
//
// Immutable once published: a collection holds its bundle as an atomically swapped
// std::shared_ptr<const IndexBundle>; writers build a new bundle, readers keep theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <roaring/roaring.hh>
#include <vector>

#include "common/snapshot_stamp.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"

namespace halvex::index {

// How the one segment of a batch write was made: the documents of `base` (named by identity
// only) without those in `dropped`, then the documents of `added`. A save that finds `base`'s
// files may keep them and write `added` alone.
struct AppendedSegment {
  std::weak_ptr<const IndexSegment> base;
  Roaring dropped;  // in base's numbering
  std::shared_ptr<const IndexSegment> added;
};

struct IndexBundle {
  std::vector<std::shared_ptr<const IndexSegment>> segments;
  std::vector<Roaring> deleted;  // one per segment, same position
  std::shared_ptr<const schema::Schema> schema;
  std::uint64_t generation = 0;  // 0: none claimed
  std::uint32_t doc_count = 0;
  bool persisted = false;  // every segment already saved under `generation`
  // Set on a one-segment bundle whose segment a batch write made (see AppendedSegment).
  std::shared_ptr<const AppendedSegment> appended;
  // This bundle object's own number (never another's, a copy's included): what names the
  // snapshot in the result cache's key.
  common::SnapshotStamp stamp;

  // One empty segment, one empty deletion bitmap, generation 0, doc_count 0.
  static IndexBundle empty(std::shared_ptr<const schema::Schema> schema);
  // `segment` made shared, one empty deletion bitmap, doc_count the segment's.
  static IndexBundle from_segment(IndexSegment segment,
                                  std::shared_ptr<const schema::Schema> schema);

  // The first segment. A bundle without segments breaks the record's invariant: a fatal
  // internal error (logged, then abort).
  std::shared_ptr<const IndexSegment> primary_segment() const;

  // The memory estimate summed over every segment.
  IndexMemoryBreakdown memory_breakdown() const;
  // The sum of the segments' document counts (deleted documents included).
  std::uint64_t segment_doc_count() const;
};

}  // namespace halvex::index
