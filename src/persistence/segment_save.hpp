// save_segment: one IndexSegment written as its thirteen component files, one thread each.
//
// The segment directory is "<data_dir>/indexes/<rel_dir>". Components, in the order their
// threads start and their results are taken (the first failure in this order is returned):
//   1 docs            columnstore/            (docstore_files.hpp)
//   2 inverted        inverted/               (inverted_files.hpp)
//   3 string_filters  string_filters.bin      (filter_files.hpp)
//   4 numeric_filters numeric_filters.bin
//   5 bool_filters    bool_filters.bin
//   6 sort            sort_indexes.bin        (sort_files.hpp)
//   7 symspell        symspell.bin            (typo_prefix_files.hpp)
//   8 fst             prefix_fst.bin
//   9 prefix_map      prefix_map.bin
//  10 geo             geo.bin                 (geo_files.hpp)
//  11 vectors         vectors.bin             (vector_files.hpp)
//  12 bitmaps         bitmaps.bin, removed when the segment has no DenseBitmaps (bitmap_files.hpp)
//  13 all_docs        all_docs.bin
// Every file is replaced atomically. A failed save leaves the files already written; the
// caller then writes no manifest naming the directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "index/index_segment.hpp"

namespace halvex::persistence {

// Writes `segment` (only read; it must outlive the call) and logs the INFO event "Index saved
// to disk (multi-file, parallel)" (target halvex::persistence::index; fields collection =
// rel_dir, docs, disk_mb with one decimal, total_ms). Returns the time from the call's start
// to the end of the writers. Errors: creating the directory (ErrorKind::Io), else the first
// failing component's error in table order (I/O errors unchanged; ErrorKind::Other for a
// record the archive cannot hold or a writer that threw). Never aborts the process.
Result<std::chrono::nanoseconds> save_segment(const std::string& data_dir,
                                              const std::string& rel_dir,
                                              const index::IndexSegment& segment);

// Total bytes of the regular files below "<data_dir>/indexes/<rel_dir>", walked recursively
// without following symbolic links; 0 when it does not exist. Unreadable entries count 0.
std::uint64_t index_dir_size(const std::string& data_dir, const std::string& rel_dir);

// "<data_dir>/indexes/<rel_dir>".
std::string segment_dir_path(const std::string& data_dir, const std::string& rel_dir);

// disk_mb of the save and load events: bytes / 1048576 with one decimal.
std::string format_disk_mb(std::uint64_t bytes);

}  // namespace halvex::persistence
