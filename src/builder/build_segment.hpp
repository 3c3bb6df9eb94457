// build_segment: the one entry through which a batch of typed documents becomes an immutable
// IndexSegment.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "builder/partial_index.hpp"
#include "index/doc_store.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::builder {

// Batches of at most this many documents are built on the calling thread: starting a pool
// would cost more than it saves.
inline constexpr std::size_t kInlineBuildDocs = 256;

// The fewest documents of a chunk when the number of workers is left to build_segment.
inline constexpr std::size_t kMinChunkDocs = 256;

struct BuildOptions {
  // Threads of the partial-build pool; 0: the CPUs available to the process, or 1 for a
  // batch built on the calling thread.
  unsigned workers = 0;
  // Batches of at most this many documents skip the pool and run every phase on the calling
  // thread, cut into chunks as for `workers`; the segment is the same either way.
  std::size_t inline_max_docs = kInlineBuildDocs;
  // The fewest documents of a chunk (all of them when the batch is smaller); 0: kMinChunkDocs
  // when `workers` is 0, else 1 (one chunk per worker asked for). Each chunk analyses its own
  // distinct words and the combine step appends every chunk's lists, so a small batch costs
  // less in fewer, larger chunks. The segment is the same for any chunking.
  std::size_t min_chunk_docs = 0;
};

// Numbers the documents 0..n-1 in list order and builds the segment: the chunks' partial
// indexes, then their combination side by side with the document store, the merge and the
// finishing phases, all on a private pool (or on the calling thread for a small batch).
// Logs a DEBUG "partial build" event per non-empty batch. Text columns
// may spill to files under "<data_dir>/text" only when both `data_dir` and `segment_key` are
// given. An empty batch gives IndexSegment::empty() and no output at all. Returns when the
// segment is built; any number of builds may run at once.
index::IndexSegment build_segment(const schema::Schema& schema,
                                  std::vector<schema::TypedDocument> documents,
                                  const std::optional<std::string>& data_dir = std::nullopt,
                                  const std::optional<std::string>& segment_key = std::nullopt,
                                  BuildOptions options = {});

// Fields with `index` set whose type is text, string, string[] or string*, in schema order.
FieldRefs searchable_fields(const schema::Schema& schema);
// Fields with `index` or `facet` set, in schema order.
FieldRefs filterable_fields(const schema::Schema& schema);

// The PartialIndex of documents already numbered by position, built on a private pool of
// `workers` threads (0: available CPUs) in chunks of ⌈n / workers⌉; logs the
// "partial build" event. Documents are only read.
PartialIndex build_partial_indexes(std::span<const schema::TypedDocument> documents,
                                   const schema::Schema& schema, const FieldRefs& searchable,
                                   const FieldRefs& filterable, unsigned workers = 0);

// The document store of `documents` (taken over and released): ids, languages and one
// column per field of `fields`.
index::DocStore build_docstore(std::vector<schema::TypedDocument> documents,
                               std::span<const schema::FieldDef> fields,
                               const std::optional<std::string>& text_dir,
                               const std::optional<std::string>& segment_key);

}  // namespace halvex::builder
