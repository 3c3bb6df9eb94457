// Small schemas and documents for the builder tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "schema/field_def.hpp"
#include "schema/field_value.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::builder::testing {

inline schema::FieldDef field(std::string name, schema::FieldType type) {
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

inline schema::Schema make_schema(std::vector<schema::FieldDef> fields) {
  schema::Schema s;
  s.name = "test";
  s.fields = std::move(fields);
  s.prepare();
  return s;
}

// A document with (field id, value) pairs given in ascending field id.
inline schema::TypedDocument make_doc(std::string id,
                                      std::vector<std::pair<std::uint16_t, schema::FieldValue>> v,
                                      schema::Language lang = schema::Language::English) {
  schema::TypedDocument d;
  d.id = std::move(id);
  for (auto& [fid, value] : v) {
    d.field_ids.push_back(fid);
    d.values.push_back(std::move(value));
  }
  d.language = lang;
  return d;
}

}  // namespace halvex::builder::testing
