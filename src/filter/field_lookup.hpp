// FieldLookup: how the filter parser resolves field names to ids and types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "schema/field_type.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::filter {

// A schema field as the parser sees it.
struct FilterField {
  std::uint16_t id = 0;
  schema::FieldType::Code type = schema::FieldType::String;
};

// Name-to-field resolution of one collection's schema: exact, case-sensitive.
class FieldLookup {
 public:
  virtual ~FieldLookup() = default;
  virtual std::optional<FilterField> find_field(std::string_view name) const = 0;
};

// The fields of a prepared Schema (Schema::prepare has run). Borrows the schema, which must
// stay unchanged while the lookup is used.
class SchemaFields final : public FieldLookup {
 public:
  explicit SchemaFields(const schema::Schema& schema) : schema_(schema) {}
  std::optional<FilterField> find_field(std::string_view name) const override;

 private:
  const schema::Schema& schema_;
};

}  // namespace halvex::filter
