// Field definitions for the schema tests.
#pragma once

#include <string>
#include <utility>

#include "schema/field_def.hpp"

namespace halvex::schema::testing {

inline FieldDef field(std::string name, FieldType::Code type, bool optional = false) {
  FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.optional = optional;
  return f;
}

}  // namespace halvex::schema::testing
