// The filter index files of a segment directory: "string_filters.bin", "numeric_filters.bin"
// and "bool_filters.bin".
//
// Each is a container file whose payload is one FlatBuffers record (schema/filters.fbs):
//   StringFilters  { fields: [ { field_id: u16, values: [string], bitmaps: [{bytes}] } ] }
//   NumericFilters { fields: [ { field_id: u16, items: [ { key: i64, bitmap: bytes } ] } ] }
//   BoolFilters    { fields: [ { field_id: u16, trues: bytes, falses: bytes } ] }
// Bitmaps are byte strings in the Roaring portable serialization (an empty set is the
// serialization of an empty bitmap). Entries follow the in-memory map's iteration order; a
// reader rebuilds a map by field id and does not depend on that order. String values are
// ascending by bytes, numeric keys ascending as signed 64-bit integers (floats keyed by
// numeric_filter_key).
//
// Readers verify the whole archive first, then check UTF-8 and that values and bitmaps have
// equal lengths; all three files are required (a missing file is the read error unchanged).
#pragma once

#include <string>

#include "common/result.hpp"
#include "index/index_segment.hpp"

namespace halvex::persistence {

Status write_string_filters_file(const index::IndexSegment& segment, const std::string& seg_dir);
Status write_numeric_filters_file(const index::IndexSegment& segment, const std::string& seg_dir);
Status write_bool_filters_file(const index::IndexSegment& segment, const std::string& seg_dir);

Result<index::StringFilterMap> load_string_filters(const std::string& seg_dir);
// Items are re-sorted by key (stable); of two items with one key the later one wins.
Result<index::NumericFilterMap> load_numeric_filters(const std::string& seg_dir);
Result<index::BoolFilterMap> load_bool_filters(const std::string& seg_dir);

}  // namespace halvex::persistence
