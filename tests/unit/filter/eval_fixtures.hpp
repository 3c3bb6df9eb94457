// Small typed documents and filter parsing shared by the evaluation tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "filter/filter_node.hpp"
#include "filter/parser.hpp"
#include "schema/typed_document.hpp"
#include "unit/filter/test_fields.hpp"

namespace halvex::filter::testing {

// Field ids of TestFields.
namespace fid {
// Documents carry these numbers while parsed filters get theirs from TestFields, so the two must
// agree or a filter reads another field. They also set the storage order in make_doc.
inline constexpr std::uint16_t title = 0, tags = 1, n = 2, count = 3, price = 4, flag = 5, loc = 6,
                               locs = 7, code = 8, star = 9, ints = 10, a = 11, b = 12, c = 13,
                               x = 14, color = 15, size = 16, vprice = 17, vec = 18, counts = 19;
}

// A document from (field id, value) pairs in any order.
inline schema::TypedDocument make_doc(
    std::string id, std::initializer_list<std::pair<std::uint16_t, schema::FieldValue>> fields) {
  // Elements of an initializer_list are const, so they are copied first to be sorted and then
  // moved from.
  std::vector<std::pair<std::uint16_t, schema::FieldValue>> sorted(fields);
  // Only ids are compared. Two pairs with the same id would both be kept, in no guaranteed order,
  // so callers pass each field once.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& l, const auto& r) { return l.first < r.first; });
  schema::TypedDocument doc;
  doc.id = std::move(id);
  for (auto& [f, v] : sorted) {
    // The two vectors are parallel: the value at an index belongs to the field id at that index.
    doc.field_ids.push_back(f);
    doc.values.push_back(std::move(v));
  }
  return doc;
}

// Parses against TestFields; fails the test on an error or a blank text.
inline FilterNode parse(std::string_view text) {
  // One schema serves all calls, so the same name resolves to the same id in every test.
  static const TestFields fields;
  auto parsed = parse_filter(text, fields);
  // Two outcomes count as failure: a parse error, and a successful parse of blank text that yields
  // no tree. The error message is read only in the first.
  if (!parsed || !parsed->has_value()) {
    ADD_FAILURE() << "cannot parse " << text
                  << (parsed ? std::string() : ": " + parsed.error().message);
    // ADD_FAILURE does not stop the test, so an empty And is returned to let the caller carry on.
    return FilterNode{FilterNode::And{}};
  }
  return std::move(**parsed);
}

// A nullptr item stands for a null element, which keeps its position in the list.
inline schema::OptStringList strs(std::initializer_list<const char*> items) {
  schema::OptStringList out;
  for (const char* s : items) {
    // The check has to come first, because building a std::string from a null pointer is
    // undefined.
    if (s == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(s);
    }
  }
  return out;
}

// Plain integers leave no way to write a null element here; a test that needs one must fill the
// list itself.
inline schema::OptInt32List i32s(std::initializer_list<std::int32_t> items) {
  return {items.begin(), items.end()};
}

// The documents the evaluation tables run against (document number = position).
inline std::vector<schema::TypedDocument> sample_docs() {
  using schema::FieldValue;
  using schema::LatLng;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<schema::TypedDocument> docs;
  // The only document with n 7, the tag blue or a value for ints, so many single-match rows rest
  // on it.
  docs.push_back(make_doc("d0", {{fid::title, std::string("New York City")},
                                 {fid::tags, strs({"red", "blue"})},
                                 {fid::n, std::int32_t{7}},
                                 {fid::price, 5.0},
                                 {fid::flag, true},
                                 {fid::loc, LatLng{0.05, 0}},
                                 {fid::ints, i32s({1, 2, 3})},
                                 {fid::x, std::string("acme")}}));
  // Holds a null tag, a stored 0.0 and a false flag, three values that must not be confused with
  // missing fields.
  docs.push_back(make_doc("d1", {{fid::title, std::string("Newark")},
                                 {fid::tags, strs({"red", nullptr})},
                                 {fid::n, std::int32_t{12}},
                                 {fid::price, 0.0},
                                 {fid::flag, false},
                                 {fid::loc, LatLng{0.2, 0}}}));
  // Has no fields, which shows how each operator treats missing values.
  docs.push_back(make_doc("d2", {}));
  // Carries the edge values: a NaN latitude beside a valid longitude, and the smallest int64. Its
  // color and size arrays pair up by index.
  docs.push_back(
      make_doc("d3", {{fid::color, strs({"red", "blue", "green"})},
                      {fid::size, i32s({1, 2, 3})},
                      {fid::loc, LatLng{nan, 0}},
                      {fid::count, std::int64_t{std::numeric_limits<std::int64_t>::min()}}}));
  // Pairs red with 2 and blue with 1, the reverse of d3, so nested filters can tell the two apart.
  // The comma in the title keeps "york," from matching york.
  docs.push_back(make_doc("d4", {{fid::color, strs({"red", "blue"})},
                                 {fid::size, i32s({2, 1})},
                                 {fid::price, -2.5},
                                 {fid::title, std::string("york, city")}}));
  // Numbers must equal positions, since segment bitmaps refer to documents by position.
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i].doc_number = static_cast<std::uint32_t>(i);
  return docs;
}

}  // namespace halvex::filter::testing
