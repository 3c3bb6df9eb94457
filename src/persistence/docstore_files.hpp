// The document store files of a segment: the directory "columnstore".
//
//   columnstore/meta.bin   container, compact JSON {"total":N,"num_columns":C,"num_external_ids":I}
//   columnstore/ids.bin    container, FlatBuffers PersistedIds { languages: [u8], ids: StringList }
//   columnstore/col_<i>.bin  container, FlatBuffers PersistedColumn { kind: u8, column: <kind> }
//     for i = 0 .. C-1, in the DocStore's column order (schema/docstore.fbs)
//
// A column record is the DocColumn kind tag (0 Empty .. 13 GeoPointArray) followed by the
// kind's table, members in this order: Bool {presence, trues}; Int32/Int64/Float64 {values,
// presence}; DictString {codes, presence, dictionary}; Text {entry_offsets, entry_lengths,
// entries, presence, backing_path}; GeoPoint {latitudes, longitudes, presence}; StringArray
// {offsets, codes, presence, dictionary}; Int32Array/Int64Array {offsets, elements,
// null_elements, presence}; FloatArray {offsets, elements, presence}; BoolArray {offsets,
// elements, null_elements, presence}; GeoPointArray {offsets, latitudes, longitudes,
// presence}. Bitmaps are byte strings in the Roaring portable serialization; ids and
// dictionaries are string lists (string_list.hpp: one byte blob and u64 end offsets). The
// per-string lists of the older layout keep their first slots as deprecated fields: a file
// that sets one is refused as invalid data ("... older per-string layout").
//
// Text columns keep their bytes in a TextMapped backing file outside the segment. The save
// links (or, across file systems, copies) it to
// "<data_dir>/text/<relative dir>_text_<tail>" and records that path; the live column keeps
// its own mapping. The loader maps the recorded file read-only; a missing one gives a WARN
// "TextMapped backing file missing: <path>" and an Empty column.
//
// Beyond verifying each archive, the loader checks every column against the document count
// of meta.bin (per-document lists of that length, offsets one longer and non-decreasing
// within their element lists, presence and element bitmaps inside their lists, codes inside
// their dictionaries, bool[] elements 0 or 1), so that no read of a loaded column leaves it.
#pragma once

#include <string>

#include "common/result.hpp"
#include "index/doc_store.hpp"

namespace halvex::persistence {

// Writes the columnstore of `docs` into `seg_dir` ("<data_dir>/indexes/<rel_dir>").
Status save_docstore(const index::DocStore& docs, const std::string& data_dir,
                     const std::string& rel_dir, const std::string& seg_dir);

Result<index::DocStore> load_docstore(const std::string& seg_dir);

}  // namespace halvex::persistence
