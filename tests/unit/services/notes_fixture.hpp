// A realtime collection of one string field, "title", and its documents: the small fixture of
// the services tests.
#pragma once

#include <string>
#include <utility>

#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::services::test {

inline schema::Schema notes_schema(std::string name = "notes", bool persistence = true) {
  schema::Schema s;
  s.name = std::move(name);
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  s.fields = {title};
  s.index_mode = schema::IndexMode::Realtime;
  s.persistence_enabled = persistence;
  return s;
}

inline schema::TypedDocument note(std::string id) {
  schema::TypedDocument d;
  d.id = std::move(id);
  d.field_ids = {0};
  d.values = {schema::FieldValue(std::string("t"))};
  return d;
}

}  // namespace halvex::services::test
