// ReferenceIndex: per document the keys a referencing field's value names, and per distinct
// key the documents naming it. Derived from the document store after every build and load;
// never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/doc_column.hpp"
#include "index/filter_indexes.hpp"
#include "schema/field_def.hpp"

namespace halvex::index {

// Immutable once built; read by any number of threads without locking.
struct ReferenceIndex {
  std::string target_collection;
  std::string target_field;
  std::vector<std::uint32_t> doc_offsets;  // n + 1 entries into doc_keys
  std::vector<std::string> doc_keys;       // document 0's keys, then document 1's, ...
  std::vector<std::string> keys;           // distinct, ascending by bytes
  std::vector<Roaring> key_docs;           // parallel to keys

  // Keys of `columns[field_id]` for documents 0..n-1: decimal integers, strings, and the
  // present elements of string[], int32[] and int64[] values. A missing column gives no keys.
  static ReferenceIndex build(std::span<const DocColumn> columns, std::uint32_t n,
                              std::uint16_t field_id, std::string target_collection,
                              std::string target_field);

  std::uint32_t doc_count() const {
    return doc_offsets.empty() ? 0 : static_cast<std::uint32_t>(doc_offsets.size() - 1);
  }
  // The keys of document `doc` in value order; empty at or past the document count.
  std::span<const std::string> keys_of(std::uint32_t doc) const;
  // The documents referencing `key`, or nullptr.
  const Roaring* docs_of(std::string_view key) const;

  void shrink_to_fit();

  bool operator==(const ReferenceIndex&) const = default;
};

using ReferenceMap = FieldMap<ReferenceIndex>;

// (target collection, target field) of a field's `reference`: the text before and after its
// first '.'; nullopt without a reference or without a '.'.
std::optional<std::pair<std::string, std::string>> parse_reference(const schema::FieldDef& field);

// Appends the reference keys of one value in value order: integers in decimal, strings as they
// are, the present elements of lists.
void append_reference_keys(const schema::FieldValue& value, std::vector<std::string>& out);

// Puts `index` under `field_id`; returns the index it replaces, if any.
std::optional<ReferenceIndex> insert_reference_index(ReferenceMap& map, std::uint16_t field_id,
                                                     ReferenceIndex index);

// The reference indexes of every referencing field of `fields` (field id = position).
ReferenceMap build_reference_indexes(std::span<const schema::FieldDef> fields,
                                     std::span<const DocColumn> columns, std::uint32_t n);

}  // namespace halvex::index
