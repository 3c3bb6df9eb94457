// "sort_indexes.bin": the sort index of every sortable field of a segment.
//
// A container file whose payload is one FlatBuffers record (schema/sort.fbs):
//   SortIndexes { fields: [ SortField ] }
//   SortField   { field_id: u16, sorted_doc_ids: [u32], kind: u8, column: <kind table>,
//                 ranks: [u32] }
// kind is the SortColumn tag 0..9 (Int32, Int64, Float64, String, CodedInt32, CodedInt64,
// CodedFloat64, CodedString, WideCodedString, DeltaInt64); the union's type is kind + 1.
// Kinds 0..3 hold one optional value per document (a presence byte 0/1 and the value), 4..7
// a value table and one-byte codes (255 = no value), 8 a string table and u32 codes
// (4294967295 = no value), 9 an i64 base, i32 deltas and the bitmap of documents without a
// value. Floats are stored as their bits.
//
// The reader verifies the archive, the tag, every presence byte and UTF-8 string, that codes
// index their table, and that ranks invert sorted_doc_ids (same length, a permutation).
#pragma once

#include <string>

#include "common/result.hpp"
#include "index/index_segment.hpp"

namespace halvex::persistence {

Status write_sort_indexes_file(const index::IndexSegment& segment, const std::string& seg_dir);

Result<index::SortIndexMap> load_sort_indexes(const std::string& seg_dir);

}  // namespace halvex::persistence
