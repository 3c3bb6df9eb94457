// Small segments for the facet, grouping, pinning and merge tests.
#pragma once

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::search::testing {

// Field ids: title 0 (string), brand 1 (string, facet), colour 2 (string, no facet),
// category 3 (string, facet), price 4 (int64, sort, facet), rating 5 (float, facet, sort),
// tags 6 (string[], facet), sizes 7 (int32[], facet).
inline schema::Schema make_feature_schema() {
  using schema::FieldDef;
  using schema::FieldType;
  schema::Schema s;
  s.name = "shop";
  auto add = [&](std::string name, FieldType type, bool sort, bool facet) {
    FieldDef f;
    f.name = std::move(name);
    f.type = type;
    f.sort = sort;
    f.facet = facet;
    f.optional = true;
    s.fields.push_back(std::move(f));
  };
  add("title", FieldType::String, false, false);
  add("brand", FieldType::String, false, true);
  add("colour", FieldType::String, false, false);
  add("category", FieldType::String, false, true);
  add("price", FieldType::Int64, true, true);
  add("rating", FieldType::Float64, true, true);
  add("tags", FieldType::StringArray, false, true);
  add("sizes", FieldType::Int32Array, false, true);
  s.prepare();
  return s;
}

inline const schema::Schema& feature_schema() {
  static const schema::Schema s = make_feature_schema();
  return s;
}

// Builds a segment of JSON documents (each text one object) numbered in list order.
inline std::shared_ptr<index::IndexSegment> build_json_segment(
    const schema::Schema& schema, const std::vector<std::string>& docs) {
  std::vector<schema::TypedDocument> typed;
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    auto d = schema::TypedDocument::from_json(boost::json::parse(docs[i]), schema, i);
    if (!d) throw std::runtime_error(d.error().message + " in " + docs[i]);
    typed.push_back(std::move(*d));
  }
  return std::make_shared<index::IndexSegment>(builder::build_segment(schema, std::move(typed)));
}

}  // namespace halvex::search::testing
