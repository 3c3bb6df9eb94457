// Small built segments for the search-of-one-segment tests.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/search_segment.hpp"

namespace halvex::search::testing {

// Appends an optional field to `s` and returns it.
inline schema::FieldDef& add_field(schema::Schema& s, std::string name, schema::FieldType type) {
  // The flag is set on every field, so a test document may leave out whatever fields it has no use
  // for, as the title-only documents of `titled` do.
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.optional = true;
  s.fields.push_back(std::move(f));
  // The reference points into the `fields` vector, and adding another field may reallocate it. Set
  // the flags through it before the next call, as `catalogue_schema` does.
  return s.fields.back();
}

// title 0 (string), body 1 (string), price 2 (int64, sort), category 3 (string, facet),
// location 4 (geopoint), count 5 (int32).
inline schema::Schema catalogue_schema() {
  schema::Schema s;
  s.name = "items";
  auto add = [&](std::string name, schema::FieldType type, bool sort = false, bool facet = false) {
    schema::FieldDef& f = add_field(s, std::move(name), type);
    f.sort = sort;
    f.facet = facet;
  };
  add("title", schema::FieldType::String);
  add("body", schema::FieldType::String);
  add("price", schema::FieldType::Int64, true);
  add("category", schema::FieldType::String, false, true);
  add("location", schema::FieldType::GeoPoint);
  add("count", schema::FieldType::Int32);
  // Runs after the last field is pushed and before the schema is handed out; a field added later
  // would have missed it.
  s.prepare();
  return s;
}

// Parses each document under its position in `docs` as the document number, then moves the whole
// batch into one segment. A document that does not parse throws, so a test never goes on with a
// segment that lacks it.
inline index::IndexSegment build(const schema::Schema& schema,
                                 const std::vector<boost::json::value>& docs) {
  std::vector<schema::TypedDocument> typed;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto d = schema::TypedDocument::from_json(docs[i], schema, static_cast<std::uint32_t>(i));
    if (!d) throw std::runtime_error(d.error().message);
    // A document without an id takes its position, so the third one becomes "2". When mixing the
    // two kinds, keep explicit ids away from those numbers.
    if (d->id.empty()) d->id = std::to_string(i);
    typed.push_back(std::move(*d));
  }
  return builder::build_segment(schema, std::move(typed), std::nullopt, std::nullopt,
                                builder::BuildOptions{2});
}

// Documents with ids "0".."n-1" and the given titles.
inline std::vector<boost::json::value> titled(const std::vector<std::string>& titles) {
  std::vector<boost::json::value> docs;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    docs.push_back(boost::json::object{{"id", std::to_string(i)}, {"title", titles[i]}});
  }
  return docs;
}

inline SearchRequest request(std::string q, std::vector<std::string> query_by = {"title"}) {
  SearchRequest r;
  r.q = std::move(q);
  r.query_by = std::move(query_by);
  return r;
}

// The result is passed on unchecked: test it before reading the response, since a refused request
// holds an error instead.
inline Result<SearchResponse> run(const index::IndexSegment& segment, const schema::Schema& schema,
                                  const SearchRequest& r, const Roaring* deleted = nullptr,
                                  const synonyms::SynonymRegistry* syn = nullptr) {
  return search_segment(segment, schema, r, syn, nullptr, nullptr, nullptr, deleted);
}

// The "id" members of the hits, in order.
inline std::vector<std::string> ids(const SearchResponse& r) {
  std::vector<std::string> out;
  for (const SearchHit& h : r.hits) {
    // Both `at` and `as_string` throw when the member is missing or is no string, so a hit without
    // a usable id fails the test.
    out.emplace_back(h.document().as_object().at("id").as_string());
  }
  return out;
}

}  // namespace halvex::search::testing
