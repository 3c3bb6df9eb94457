// DocStore: the column-oriented store of a segment's typed documents.
//
// Built once per segment by build_docstore_columns and never changed afterwards; any number
// of threads read it without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/doc_column.hpp"
#include "index/doc_column_strings.hpp"
#include "schema/field_def.hpp"
#include "schema/language.hpp"
#include "schema/typed_document.hpp"

namespace halvex::index {

struct DocStore {
  StringPool ids;                       // external id of each document
  std::vector<std::uint8_t> languages;  // Language byte of each document
  std::vector<DocColumn> columns;       // one per schema field, by field id
  std::uint32_t doc_count = 0;

  // The language document `doc` was analysed in (English when not recorded).
  schema::Language language_of(std::uint32_t doc) const;

  // The column of `field_id`, or nullptr when the store has no column at that position.
  const DocColumn* column(std::uint16_t field_id) const {
    return field_id < columns.size() ? &columns[field_id] : nullptr;
  }

  // Document `doc` with the values of every column that holds one; nullopt at or past
  // doc_count.
  std::optional<schema::TypedDocument> get_document(std::uint32_t doc) const;
  // About the bytes document `doc` takes as JSON text, from its columns' lengths, without
  // reading it (DocColumn::value_bytes, and a member name's worth for each value); 0 at or past
  // doc_count.
  std::uint64_t document_bytes(std::uint32_t doc) const;

  void shrink_to_fit();

  // docs_bytes of memory accounting: 80 + Strings(ids) + cap(languages) + the column
  // estimates.
  std::uint64_t estimate_bytes(BitmapEstimate r) const;

  bool operator==(const DocStore&) const = default;
};

// Builds one column per field of `fields` (schema order) from `docs` (list order, document
// numbers 0..doc_count-1). Text and String columns whose bytes exceed the text-mapped
// threshold spill to "<text_dir>/<segment_key>_text_<i>.dat" when both `text_dir` and
// `segment_key` are given. A failed spill logs an ERROR and keeps the column in memory.
std::vector<DocColumn> build_docstore_columns(std::span<const schema::FieldDef> fields,
                                              std::span<const schema::TypedDocument> docs,
                                              std::uint32_t doc_count,
                                              const std::optional<std::string>& text_dir,
                                              const std::optional<std::string>& segment_key);

// Builds a whole store: ids, languages and columns from `docs` (whose doc_number must be
// their list position).
DocStore build_docstore(std::span<const schema::FieldDef> fields,
                        std::span<const schema::TypedDocument> docs,
                        const std::optional<std::string>& text_dir,
                        const std::optional<std::string>& segment_key);

// The process-wide text-mapped threshold in bytes: HALVEX_TEXT_MAPPED_THRESHOLD_MB MiB
// (optional '+', decimal digits), else 256 MiB. Read once; thread-safe.
std::uint64_t text_mapped_threshold();

// The threshold a value of HALVEX_TEXT_MAPPED_THRESHOLD_MB gives (nullptr: unset). A MiB
// count whose byte count overflows 64 bits saturates at the largest value.
std::uint64_t parse_text_mapped_threshold(const char* value);

}  // namespace halvex::index
