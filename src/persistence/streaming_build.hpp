// The streaming build: a large binary import built as one segment per run of documents,
// each saved and read back before the next run starts, so that at most one run's documents
// are in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "index/index_bundle.hpp"
#include "persistence/binary_records.hpp"
#include "persistence/bundle_load.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/segment_generation.hpp"
#include "schema/schema_def.hpp"

namespace halvex::persistence {

// Builds one segment per chunk of `split_encoded_documents` (taken over; each is released
// once decoded), numbering each segment's documents from 0 and recording the documents of
// earlier runs as its doc_offset. With a claimed generation every segment is saved to
// "<collection>/segments/gen_<g>/seg_<i:08>" and replaced by its reloaded copy; a failed
// claim, save or reload is logged (WARN) and keeps the segment in memory. The bundle carries
// the generation and `persisted` only when every segment was saved and read back. The
// generation is claimed (GenerationClaim) so that saves beside the build leave it alone: the
// claim is handed to `claim` when given, to be kept until the bundle is installed and saved,
// and released on return otherwise.
//
// Errors, with nothing to install: the collection name check, and a chunk that does not
// decode: ErrorKind::BadRequest "Failed to decode segment {} from chunk: {}". Segment
// directories written before the failure stay until the next save prunes them.
// Runs on the calling thread (a blocking worker); the phases use the shared pools.
Result<index::IndexBundle> build_streaming_segments(
    std::vector<ByteChunk> chunks, std::uint32_t total_documents, const schema::Schema& schema,
    const std::string& data_dir, std::string_view collection,
    const SegmentSaver& save = default_segment_saver(),
    const SegmentLoader& load = default_segment_loader(), GenerationClaim* claim = nullptr);

}  // namespace halvex::persistence
