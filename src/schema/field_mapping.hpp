// FieldMapping: where each field of one field list sits in another, for moving documents
// typed by one schema to the field positions of another.
#pragma once

#include <span>
#include <vector>

#include "schema/field_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::schema {

class FieldMapping {
 public:
  // A field of `from` maps to the field of `to` with its name and type (code and vector
  // dimension); a field `to` lacks, or holds with another type, maps to none.
  FieldMapping(std::span<const FieldDef> from, std::span<const FieldDef> to);

  // Every field keeps its position and `to` has no other field: both lists encode a document
  // alike, and apply changes nothing.
  bool identity() const { return identity_; }

  // Re-keys `doc`, typed by `from`, to the positions of `to`; values of fields that map to
  // none are left out.
  void apply(TypedDocument& doc) const;

 private:
  std::vector<int> to_;  // per position of `from`: the position in `to`, or -1
  bool identity_ = true;
};

}  // namespace halvex::schema
