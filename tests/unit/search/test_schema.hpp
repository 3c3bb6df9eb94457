// A prepared schema shared by the search unit tests.
#pragma once

#include <string>

#include "schema/schema_def.hpp"

namespace halvex::search::testing {

// Field ids: title 0 (string, stem), tags 1 (string[]), price 2 (int64, sort), rating 3
// (float, sort), stock 4 (int32, no sort), location 5 (geopoint), places 6 (geopoint[]),
// brand 7 (string, facet, no stem), category 8 (string, facet), color 9 (string, no facet),
// variants.color 10 (string, facet), body 11 (string, no stem).
inline schema::Schema make_test_schema() {
  using schema::FieldDef;
  using schema::FieldType;
  schema::Schema s;
  s.name = "products";
  auto add = [&](std::string name, FieldType type, bool sort = false, bool facet = false,
                 bool stem = true) {
    FieldDef f;
    f.name = std::move(name);
    f.type = type;
    f.sort = sort;
    f.facet = facet;
    f.stem = stem;
    s.fields.push_back(std::move(f));
  };
  add("title", FieldType::String);
  add("tags", FieldType::StringArray);
  add("price", FieldType::Int64, true);
  add("rating", FieldType::Float64, true);
  add("stock", FieldType::Int32);
  add("location", FieldType::GeoPoint);
  add("places", FieldType::GeoPointArray);
  add("brand", FieldType::String, false, true, false);
  add("category", FieldType::String, false, true);
  add("color", FieldType::String);
  add("variants.color", FieldType::String, false, true);
  add("body", FieldType::String, false, false, false);
  s.prepare();
  return s;
}

inline const schema::Schema& test_schema() {
  static const schema::Schema s = make_test_schema();
  return s;
}

}  // namespace halvex::search::testing
