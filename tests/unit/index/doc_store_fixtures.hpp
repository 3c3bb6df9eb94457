// Small builders shared by the document store, sort index and facet tests.
#pragma once

#include <cstdint>
#include <map>
#include <roaring/roaring.hh>
#include <string>
#include <utility>
#include <vector>

#include "index/doc_store.hpp"
#include "schema/field_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::index::testing {

inline schema::FieldDef field(std::string name, schema::FieldType type) {
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

// A document numbered `n` holding `values` by field id (ids must ascend).
inline schema::TypedDocument doc(std::uint32_t n,
                                 std::vector<std::pair<std::uint16_t, schema::FieldValue>> values,
                                 schema::Language language = schema::Language::English) {
  schema::TypedDocument d;
  d.id = "doc-" + std::to_string(n);
  d.doc_number = n;
  d.language = language;
  for (auto& [id, v] : values) {
    d.field_ids.push_back(id);
    d.values.push_back(std::move(v));
  }
  return d;
}

// Documents 0..n-1 holding `value_of(i)` in field 0 (skipped when it returns Null).
template <class F>
std::vector<schema::TypedDocument> docs_with(std::uint32_t n, F value_of) {
  std::vector<schema::TypedDocument> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    schema::FieldValue v = value_of(i);
    if (v.is_null()) {
      out.push_back(doc(i, {}));
    } else {
      out.push_back(doc(i, {{0, std::move(v)}}));
    }
  }
  return out;
}

// A stand-in for the accounting estimate: serialised size.
inline std::uint64_t serialized_size(const Roaring& r) { return r.getSizeInBytes(true); }

// The value bitmaps a string filter index would hold for field `id`: values ascending.
struct ValueBitmaps {
  std::vector<std::string> values;
  std::vector<Roaring> bitmaps;

  static ValueBitmaps from(const std::vector<schema::TypedDocument>& docs, std::uint16_t id) {
    std::map<std::string, Roaring> by_value;
    for (const auto& d : docs) {
      const schema::FieldValue* v = d.value_of(id);
      if (v == nullptr) continue;
      if (const auto* s = std::get_if<std::string>(&v->v)) by_value[*s].add(d.doc_number);
      if (const auto* list = std::get_if<schema::OptStringList>(&v->v)) {
        for (const auto& e : *list) {
          if (e) by_value[*e].add(d.doc_number);
        }
      }
    }
    ValueBitmaps out;
    for (auto& [value, bitmap] : by_value) {
      out.values.push_back(value);
      out.bitmaps.push_back(std::move(bitmap));
    }
    return out;
  }
};

}  // namespace halvex::index::testing
