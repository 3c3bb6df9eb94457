// Spilling a large text column to a memory-mapped backing file.
//
// The file "<text_dir>/<segment_key>_text_<field>.dat" is the concatenation of the column's
// distinct texts in order of first occurrence, without separators; each distinct text is
// written once and the column keeps (offset, length) entries into it. The file is written to
// a temporary beside it, created 0600, fsynced and renamed into place.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>

#include "index/doc_column.hpp"
#include "schema/typed_document.hpp"

namespace halvex::index {

struct TextSpillInput {
  std::uint16_t field_id = 0;
  std::span<const schema::TypedDocument> docs;  // list order
  std::uint32_t doc_count = 0;
  Roaring presence;  // documents holding a string value
  std::uint64_t non_null_count = 0;
  std::uint64_t text_bytes = 0;
  std::uint64_t threshold = 0;
  std::string text_dir;
  std::string segment_key;
};

// The name of the backing file of field `field_id`: "<segment_key>_text_<field_id>.dat".
std::string text_backing_file_name(std::string_view segment_key, std::uint16_t field_id);

// Writes and maps the backing file and returns the column; nullopt (after an ERROR event
// naming the failed step) when any step fails, so the caller keeps the column in memory.
std::optional<DocColumn::Text> spill_text_column(TextSpillInput input);

}  // namespace halvex::index
