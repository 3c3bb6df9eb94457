// The inverted index files of a segment: the directory "inverted".
//
// Per field with id N (decimal), all integers little-endian, no padding:
//
// "field_N_bitmaps.bin" (raw file, not a container):
//   0         4     term count T, u32
//   4         8T    absolute offset of term t's bitmap, u64
//   4 + 8T    4T    byte length of term t's bitmap, u32
//   4 + 12T   rest  the bitmaps in term order, Roaring portable serialization
//
// "field_N_freqs.bin" (raw file, memory-mapped at load):
//   0              8(T+1)  absolute offset of term t's frequency list, u64; entry T = file end
//   8(T+1)         rest    the lists in term order, one u16 per document of the term's bitmap
//
// "field_N_keys.bin": a container holding the FlatBuffers record (schema/inverted.fbs)
//   InvertedKeys { terms: [string], doc_lengths: [u32] }
//
// "manifest.bin": a container holding compact JSON, written last:
//   {"version":2,"fields":[{"field_id":N,"num_terms":T,"total_docs":D,"avg_doc_length":F}]}
//
// Raw files go through common::open_raw_file_writer (temporary file, 16 MiB buffer, fsync,
// rename). The loader checks every table entry against its file (bitmap ranges inside the
// file, frequency offsets non-decreasing, even-sized and inside the mapping), that every
// bitmap's cardinality equals its frequency count, the term list length and the document
// lengths against the manifest, and that no posting names a document at or past total_docs.
#pragma once

#include <string>

#include "common/result.hpp"
#include "index/inverted_index.hpp"

namespace halvex::persistence {

Status write_inverted_index(const std::string& seg_dir, const index::InvertedMap& inverted);

// An empty map when the directory has no "inverted". Term frequencies are mapped views into
// the frequency files (TermFreqs::Mapped), shared by the postings of a field.
Result<index::InvertedMap> load_inverted_index(const std::string& seg_dir);

}  // namespace halvex::persistence
