// The bitmap files of a segment directory: "all_docs.bin" and "bitmaps.bin".
//
// "all_docs.bin": a container whose payload is the all-documents bitmap (0..n-1) in the
// Roaring portable serialization, nothing else; read back by common::read_all_docs_bitmap.
//
// "bitmaps.bin": present only for a segment that carries DenseBitmaps. A container holding one
// FlatBuffers record (schema/bitmaps.fbs):
//   DenseBitmapsRecord { dense_words: [u64], first_count: u32, second_count: u32,
//                        dense_terms: [ { term: string, row: u32 } ],
//                        sparse_terms: [ { term: string, bitmap: bytes } ], trailing: u32 }
// The counts are 64-bit in memory; the file keeps their low 32 bits. Saving a segment
// without DenseBitmaps removes a stale "bitmaps.bin". The loader returns the sparse bitmaps
// still as bytes; the segment loader decodes them.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "index/index_segment.hpp"

namespace halvex::persistence {

struct StoredDenseBitmaps {
  std::vector<std::uint64_t> words;
  std::uint64_t first_count = 0;
  std::uint64_t second_count = 0;
  std::vector<std::pair<std::string, std::uint32_t>> dense_terms;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sparse_terms;
  std::uint32_t trailing = 0;
};

Status write_all_docs_file(const Roaring& all_docs, const std::string& seg_dir);
Status write_bitmaps_file(const index::IndexSegment& segment, const std::string& seg_dir);

Result<Roaring> load_all_docs_bitmap(const std::string& seg_dir);
// nullopt when the directory has no "bitmaps.bin".
Result<std::optional<StoredDenseBitmaps>> load_dense_bitmaps(const std::string& seg_dir);

// The DenseBitmaps of a stored record: every sparse bitmap decoded (its reader's error on a
// bad one); a term listed twice keeps its later entry.
Result<index::DenseBitmaps> decode_dense_bitmaps(StoredDenseBitmaps stored);

}  // namespace halvex::persistence
