// JoinTarget: one snapshot of a collection that a search joins, sorts, facets or includes
// through a reference, with lookups of its live documents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collection.hpp"
#include "filter/filter_node.hpp"
#include "schema/field_value.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/hit_projection.hpp"

namespace halvex::collection {

// The live copy of a document: its overlay copy, or a segment copy no deletion hides.
struct LiveCopy {
  const schema::TypedDocument* overlay = nullptr;  // set: the overlay's copy
  std::uint32_t segment = 0;
  std::uint32_t doc = 0;
};

class JoinTarget {
 public:
  // `written`: the name as the search wrote it; `resolved`: after alias resolution. With a
  // scoped key's field lists (`key_fields`), schema() is the key's view of the collection's.
  JoinTarget(std::string written, std::string resolved, std::shared_ptr<Collection> collection,
             const search::ProjectionLists* key_fields = nullptr);

  const std::string& written() const { return written_; }
  const std::string& resolved() const { return resolved_; }
  const schema::Schema& schema() const { return *schema_; }

  // The live copy of `id`: the overlay's copy first, none when the overlay tombstones it, else
  // the first segment copy its deletion bitmap leaves.
  std::optional<LiveCopy> find_live(std::string_view id) const;

  // Ids of the live documents the filter matches: every segment less its deletions and the
  // ids the overlay holds, then the overlay's documents tested one by one.
  std::vector<std::string> matching_ids(const filter::FilterNode& filter) const;
  // The reference keys (field `field_id`) of the live documents the filter matches.
  std::vector<std::string> matching_keys(const filter::FilterNode& filter,
                                         std::uint16_t field_id) const;

  // The value of field `field_id` of a live copy as a 64-bit float: int32, int64 and float
  // values only (a segment copy read from the sort index when there is one).
  std::optional<double> number_of(const LiveCopy& copy, std::uint16_t field_id) const;
  // The field's value of a live copy, none when it has none.
  std::optional<schema::FieldValue> value_of(const LiveCopy& copy, std::uint16_t field_id) const;
  // The stored document of a live copy.
  std::optional<schema::TypedDocument> document_of(const LiveCopy& copy) const;

 private:
  std::string written_;
  std::string resolved_;
  std::shared_ptr<Collection> collection_;  // kept alive with its snapshot
  std::shared_ptr<const schema::Schema> schema_;
  Collection::Snapshot snap_;
  std::vector<Roaring> hidden_;  // per segment: deleted, or held by the overlay
};

// The reference keys of a value by the reference index's rules: integers in decimal,
// strings, and the present elements of string[], int32[] and int64[] values.
std::vector<std::string> reference_keys_of(const schema::FieldValue& value);

// The first field of `schema` (schema order) whose `reference` names `name_a` or `name_b`.
std::optional<std::uint16_t> reference_field_to(const schema::Schema& schema,
                                                std::string_view name_a, std::string_view name_b);

}  // namespace halvex::collection
