// load_segment: one IndexSegment read back from its component files, one thread per
// component, then its derived parts rebuilt (id map, references, prefix transducer, geo
// trees, dense bitmap tables).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "index/index_segment.hpp"
#include "persistence/bitmap_files.hpp"
#include "persistence/geo_files.hpp"
#include "persistence/vector_files.hpp"
#include "schema/schema_def.hpp"

namespace halvex::persistence {

// The thirteen component values of a segment directory, as read.
struct SegmentComponents {
  index::DocStore docs;
  index::InvertedMap inverted;
  index::StringFilterMap string_filters;
  index::NumericFilterMap numeric_filters;
  index::BoolFilterMap bool_filters;
  index::SortIndexMap sort_indexes;
  text::SymSpellIndex symspell;
  std::vector<std::uint8_t> prefix_fst;
  index::PrefixMap prefix_map;
  std::vector<StoredGeoField> geo;
  std::vector<StoredVectorField> vectors;
  std::optional<StoredDenseBitmaps> dense_bitmaps;
  Roaring all_docs;
};

// Reads the components of `seg_dir` on thirteen threads, started and joined in table order
// (see segment_save.hpp); the first error in that order wins, and every thread has ended
// when the call returns. Errors are the component loaders' (I/O errors unchanged).
Result<SegmentComponents> load_segment_components(const std::string& seg_dir);

// Loads "<data_dir>/indexes/<rel_dir>". Returns nullopt when the directory has no
// "columnstore" (nothing stored there; nothing logged). On success logs the INFO event "Index
// loaded from disk (multi-file, parallel)" (target halvex::persistence::index; fields
// collection = rel_dir, docs, disk_mb, read_ms, rebuild_ms, total_ms); the segment's
// doc_offset is 0 and its term frequencies are mapped views.
//
// Errors:
//   ErrorKind::InvalidData: the segment's files are corrupt or incomplete (a damaged or
//     missing required component, components that disagree on the document count, an
//     unreadable transducer or dense bitmap). Not logged here: the caller quarantines the
//     directory and reports what it set aside; this function changes nothing on disk. Bitmaps
//     of the old format ("Incompatible bitmap format") are the exception: a WARN "Bitmap
//     format incompatible with this build: ..." says why a re-import is needed.
//   Any other kind (an I/O error other than a missing file, an unopenable text backing
//     file): the environment failed; logged as the WARN "Failed to read index component
//     files" (fields collection and error) and returned unchanged, nothing touched.
// Stored vector fields are checked but not loaded: this build has no vector indexes (WARN
// "vector indexes not loaded" when a file holds any).
Result<std::optional<index::IndexSegment>> load_segment(const std::string& data_dir,
                                                        const std::string& rel_dir,
                                                        const schema::Schema& schema);

}  // namespace halvex::persistence
