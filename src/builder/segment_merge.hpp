// Segment merge: the one segment of a bundle's live documents plus new ones, made from the
// existing segments' indexes and a segment of the new documents alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string_view>
#include <vector>

#include "index/index_bundle.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::builder {

// One segment to take documents from, with the documents to leave out (may be null).
struct MergeSource {
  const index::IndexSegment* segment = nullptr;
  const Roaring* dropped = nullptr;
};

// The segment build_segment would make from the kept documents of `sources` (sources in order,
// document numbers ascending), made from the sources' indexes without analysing any document
// again: postings, filters, word forms and the document store are merged; the typo
// vocabulary, prefix structures, sort, geo, vector, reference indexes and id map are derived
// from the merged parts as the builder derives them. Nullopt when the merge cannot promise
// that segment (a column whose kind the schema does not give, or word forms that only a new
// analysis would settle); the caller then builds from the documents.
std::optional<index::IndexSegment> merge_segments(const schema::Schema& schema,
                                                  std::span<const MergeSource> sources);

// The kept documents of `sources` read back from their document stores, in merge order.
std::vector<schema::TypedDocument> kept_documents(std::span<const MergeSource> sources);

// The one segment holding every live document of `bundle` (segments in order, document
// numbers ascending, deleted documents and those whose id is `leave_out` or one of `added`'s
// ids left out) followed by `added` in order (ids distinct). Only `added` is analysed when the
// bundle was built under `schema`'s fields; otherwise, or when the merge declines, every
// document is read back and built anew. Same segment either way. A merge that is not a large
// batch (is_large_batch) over packed segments only is marked packed.
index::IndexSegment rebuild_with_documents(const schema::Schema& schema,
                                           const index::IndexBundle& bundle,
                                           std::optional<std::string_view> leave_out,
                                           std::vector<schema::TypedDocument> added);

// Called with a batch write's `appended` record once the segment of its new documents is
// built, before the merge starts; what it names may be read beside the merge.
using AppendedReady = std::function<void(const index::AppendedSegment&)>;

// rebuild_with_documents as a bundle under `schema`. When `bundle` held one segment built
// under the same fields, the result's `appended` names that segment, the documents left out
// of it and the segment of `added` alone that was merged after it; `ready` (when set) gets
// that record before the merge.
index::IndexBundle rebuild_bundle_with_documents(std::shared_ptr<const schema::Schema> schema,
                                                 const index::IndexBundle& bundle,
                                                 std::optional<std::string_view> leave_out,
                                                 std::vector<schema::TypedDocument> added,
                                                 const AppendedReady& ready = {});

// Whether a batch write of `added` documents into a collection of `collection_docs` is large
// enough (at least 100 000 and an eighth of them) to hand memory back and pack its segment
// around itself instead of waiting for writes to pause.
bool is_large_batch(std::uint64_t added, std::uint64_t collection_docs);

// The live documents of `bundle` (which has a schema) as one segment: segments in order,
// document numbers ascending, deleted documents left out.
index::IndexBundle merge_bundle_segments(const index::IndexBundle& bundle);

}  // namespace halvex::builder
