// The typo and prefix files of a segment directory: "symspell.bin", "prefix_map.bin" and
// "prefix_fst.bin".
//
// "symspell.bin": a container whose payload is one FlatBuffers record (schema/typo_prefix.fbs)
//   SymSpell { terms: [string], frequencies: [u32], sorted_term_ids: [u32],
//              delete_hashes: [u32], delete_offsets: [u32], delete_term_ids: [u32],
//              longest_term: u32 }
// Frequencies and the longest term length are 64-bit in memory; the file keeps their low 32
// bits. The reader widens them back and checks the index's invariants
// (SymSpellIndex::check_invariants), so a damaged file cannot steer a lookup outside a list.
//
// "prefix_map.bin": a container holding PrefixMapRecord { keys: [string], values: [string] },
// keys ascending by bytes, values parallel (checked equal in length). Optional: a missing
// file gives an empty PrefixMap.
//
// "prefix_fst.bin": a container whose payload is the prefix transducer's own bytes
// (common::Fst::bytes), unchanged. Required; the segment loader opens it with Fst::from_bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "index/index_segment.hpp"
#include "text/symspell_index.hpp"

namespace halvex::persistence {

Status write_symspell_file(const index::IndexSegment& segment, const std::string& seg_dir);
Status write_prefix_map_file(const index::IndexSegment& segment, const std::string& seg_dir);
Status write_prefix_transducer_file(std::span<const std::uint8_t> fst_bytes,
                                    const std::string& seg_dir);

Result<text::SymSpellIndex> load_symspell(const std::string& seg_dir);
Result<index::PrefixMap> load_prefix_map(const std::string& seg_dir);
// The payload bytes, unchanged.
Result<std::vector<std::uint8_t>> load_prefix_transducer(const std::string& seg_dir);

}  // namespace halvex::persistence
