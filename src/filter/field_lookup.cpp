// SchemaFields: FieldLookup over a prepared schema.
#include "filter/field_lookup.hpp"

#include "schema/schema_def.hpp"

namespace halvex::filter {

// Looks the name up in the borrowed schema and pairs its id with the type code; an id past the
// fields array counts as unknown.
std::optional<FilterField> SchemaFields::find_field(std::string_view name) const {
  const std::optional<std::uint16_t> id = schema_.field_id(name);
  if (!id || *id >= schema_.fields.size()) return std::nullopt;
  return FilterField{*id, schema_.fields[*id].type.code};
}

}  // namespace halvex::filter
