// Hand-built segments for the evaluation tests.
#include "unit/filter/segment_fixture.hpp"

#include <map>
#include <string>

#include "unit/filter/test_fields.hpp"

namespace halvex::filter::testing {
namespace {

using schema::FieldValue;

// Turns typed test documents into an index segment without running the real index builder. The
// names here become field definitions whose ids are their positions, and the document store is
// built from those. The field values are then gathered per field into sorted maps from value to
// document set, and each map is handed to its index type. This order must equal that of the
// TestFields table, or ids and types would part ways.
const char* const kFieldNames[] = {
    "title",         "tags",           "n",    "count",  "price", "flag", "loc", "locs",
    "code",          "star",           "ints", "a",      "b",     "c",    "x",   "variants.color",
    "variants.size", "variants.price", "vec",  "counts",
};

}  // namespace

std::vector<schema::FieldDef> test_field_defs() {
  const TestFields lookup;
  std::vector<schema::FieldDef> out;
  for (const char* name : kFieldNames) {
    schema::FieldDef f;
    f.name = name;
    // The lookup result is dereferenced unchecked, so each name in the list has to exist in
    // TestFields.
    f.type = schema::FieldType(lookup.find_field(name)->type);
    f.field_id = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(f));
  }
  return out;
}

index::IndexSegment build_test_segment(std::vector<schema::TypedDocument> docs) {
  // The bitmaps below store the loop position as document number, so the store must be built from
  // documents numbered the same way.
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i].doc_number = static_cast<std::uint32_t>(i);
  const std::vector<schema::FieldDef> fields = test_field_defs();
  index::IndexSegment s = index::IndexSegment::from_docstore(
      index::build_docstore(fields, docs, std::nullopt, std::nullopt), fields);
  const auto n = static_cast<std::uint32_t>(docs.size());

  // Entries appear only when a value is added, so a field without values gets no index at all. The
  // Roaring sets also absorb repeats: a document with tags {"red", "red"} is in the set for "red"
  // once.
  std::map<std::uint16_t, std::map<std::string, Roaring>> strings;
  std::map<std::uint16_t, std::map<std::int64_t, Roaring>> numerics;
  std::map<std::uint16_t, index::BoolFilterIndex> bools;
  std::map<std::uint16_t, std::vector<index::GeoIndexPoint>> points;

  for (std::uint32_t d = 0; d < n; ++d) {
    const auto& doc = docs[d];
    for (std::size_t k = 0; k < doc.field_ids.size(); ++k) {
      const std::uint16_t f = doc.field_ids[k];
      // The branch is picked at compile time from the type held by the value. A type without a
      // branch adds nothing to the indexes, though the document still went into the store.
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              strings[f][v].add(d);
            } else if constexpr (std::is_same_v<T, schema::OptStringList>) {
              for (const auto& e : v) {
                // Null elements are skipped, so a list of nulls leaves the document out of this
                // field's index.
                if (e) strings[f][*e].add(d);
              }
            } else if constexpr (std::is_same_v<T, std::int32_t> ||
                                 std::is_same_v<T, std::int64_t>) {
              // Both integer widths are widened to 64 bits first, so an Int32 and an Int64 of
              // equal value get the same key.
              numerics[f][index::numeric_filter_key(static_cast<std::int64_t>(v))].add(d);
            } else if constexpr (std::is_same_v<T, double>) {
              numerics[f][index::numeric_filter_key(v)].add(d);
            } else if constexpr (std::is_same_v<T, schema::OptInt32List> ||
                                 std::is_same_v<T, schema::OptInt64List>) {
              for (const auto& e : v) {
                if (e) numerics[f][index::numeric_filter_key(static_cast<std::int64_t>(*e))].add(d);
              }
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
              for (float e : v)
                numerics[f][index::numeric_filter_key(static_cast<double>(e))].add(d);
            } else if constexpr (std::is_same_v<T, bool>) {
              (v ? bools[f].trues : bools[f].falses).add(d);
            } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
              for (auto e : v) {
                // One array may hold both values, which puts the document in `trues` and `falses`
                // alike.
                if (e != schema::kBoolMissing) (e ? bools[f].trues : bools[f].falses).add(d);
              }
            } else if constexpr (std::is_same_v<T, schema::LatLng>) {
              points[f].push_back({v.lat, v.lng, d});
            } else if constexpr (std::is_same_v<T, std::vector<schema::LatLng>>) {
              for (const auto& p : v) points[f].push_back({p.lat, p.lng, d});
            }
          },
          doc.values[k].v);
    }
  }
  for (auto& [f, by_value] : strings) {
    // The map iterates in key order, so the pairs reach the index sorted by string and without
    // duplicates.
    std::vector<std::pair<std::string, Roaring>> pairs(by_value.begin(), by_value.end());
    s.string_filters.emplace(f, index::StringFilterIndex::build(std::move(pairs)));
  }
  for (auto& [f, by_key] : numerics) {
    s.numeric_filters.emplace(f, index::NumericFilterIndex::build(std::move(by_key)));
  }
  for (auto& [f, b] : bools) s.bool_filters.emplace(f, std::move(b));
  // The index also receives the document count, which the points can't supply when some documents
  // have none.
  for (auto& [f, p] : points) s.geo.emplace(f, index::GeoIndex::build(p, n));
  return s;
}

}  // namespace halvex::filter::testing
