// Facet counting: both counting methods, top-k selection, facet queries and statistics.
#include "index/facet_counts.hpp"

#include <gtest/gtest.h>

#include <random>

#include "unit/index/doc_store_fixtures.hpp"

namespace halvex::index {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::doc;
using testing::field;
using testing::ValueBitmaps;

// A segment stand-in: schema, store and the value bitmaps of every string field.
struct Segment {
  // Field ids are positions in schema.fields; the store's columns and the keys of `filters` use
  // the same numbers.
  schema::Schema schema;
  std::vector<schema::TypedDocument> docs;
  DocStore store;
  std::map<std::uint16_t, ValueBitmaps> filters;
  int filter_lookups = 0;

  Segment(std::vector<schema::FieldDef> fields, std::vector<schema::TypedDocument> d)
      : docs(std::move(d)) {
    schema.fields = std::move(fields);
    store = build_docstore(schema.fields, docs, std::nullopt, std::nullopt);
    for (std::uint16_t i = 0; i < schema.fields.size(); ++i) {
      // Fields without strings get an entry with no values, so a lookup finds something for each
      // id in the schema and nothing beyond it.
      filters[i] = ValueBitmaps::from(docs, i);
    }
  }

  // `with_columns` false hides the store's columns, forcing the value-bitmap method.
  FacetSource source(bool with_columns = true) {
    // The store is copied on each call, so a doc_count changed by a test takes effect, and
    // clearing the columns leaves `store` intact.
    hidden = store;
    if (!with_columns) hidden.columns.clear();
    // The callback captures `this`, so the segment must stay alive and in place while the source
    // is in use.
    return FacetSource{hidden, schema, [this](std::uint16_t id) {
                         // Counting the lookups lets a test tell which method ran, since the code
                         // method does not ask for bitmaps.
                         ++filter_lookups;
                         auto it = filters.find(id);
                         if (it == filters.end()) return std::optional<StringValueBitmaps>();
                         return std::optional<StringValueBitmaps>(
                             StringValueBitmaps{it->second.values, it->second.bitmaps});
                       }};
  }
  DocStore hidden;
};

Roaring all_of(std::uint32_t n) {
  Roaring r;
  // The range is half open: documents 0 to n - 1, and none for n = 0.
  r.addRange(0, n);
  return r;
}

// Keeps the order of the result, so a comparison checks the ranking as well as the counts.
std::vector<std::pair<std::string, std::uint64_t>> pairs(const FacetCounts& c) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& v : c.counts) out.emplace_back(v.value, v.count);
  return out;
}

// Documents holding each value `count` times, in the given order of first occurrence.
std::vector<schema::TypedDocument> holding(const std::vector<std::pair<std::string, int>>& values) {
  std::vector<schema::TypedDocument> docs;
  std::uint32_t n = 0;
  for (const auto& [value, count] : values) {
    // Numbers run on from value to value: {"a", 3}, {"b", 3} gives "a" to documents 0 to 2 and "b"
    // to 3 to 5.
    for (int i = 0; i < count; ++i) docs.push_back(doc(n++, {{0, value}}));
  }
  return docs;
}

// Equal counts at the cut keep the smallest value bytes, whatever order the segment met them
// in: the order a merge over several segments cuts by.
TEST(FacetCounts, TopValuesKeepTheSmallestValuesAmongEqualCounts) {
  // The limit is 2 in all cases. In the last one "a" has the smallest bytes but a count of 1, so
  // it loses to "b" and "c": the count decides first, the bytes only break ties.
  const struct {
    std::vector<std::pair<std::string, int>> values;
    std::vector<std::pair<std::string, std::uint64_t>> expected;
  } cases[] = {
      {{{"a", 3}, {"b", 3}, {"c", 3}}, {{"a", 3}, {"b", 3}}},
      {{{"c", 3}, {"b", 3}, {"a", 3}}, {{"a", 3}, {"b", 3}}},  // met last, kept first
      {{{"a", 3}, {"b", 3}, {"c", 5}}, {{"c", 5}, {"a", 3}}},  // c evicts b
      {{{"b", 3}, {"c", 5}, {"a", 3}}, {{"c", 5}, {"a", 3}}},
      {{{"d", 2}, {"b", 2}, {"c", 2}, {"a", 1}}, {{"b", 2}, {"c", 2}}},
  };
  for (const auto& c : cases) {
    Segment seg({field("s", FieldType::String)}, holding(c.values));
    // Few candidates against many documents select the code method; all of them the bitmaps.
    seg.store.doc_count = 1000;
    for (bool codes : {true, false}) {
      Roaring candidates = all_of(static_cast<std::uint32_t>(seg.docs.size()));
      auto r = compute_field_facets(seg.source(codes), candidates, std::nullopt, 2, {0, "s"});
      ASSERT_TRUE(r);
      EXPECT_EQ(pairs(*r), c.expected) << c.values.front().first << (codes ? " codes" : " bitmaps");
      // The total covers all distinct values met, 3 or 4 here, not just the two that were kept.
      EXPECT_EQ(r->total_values, c.values.size());
      EXPECT_EQ(r->field_name, "s");
      EXPECT_FALSE(r->sampled);
    }
  }
}

TEST(FacetCounts, FacetQueryFiltersAndHighlights) {
  std::vector<schema::TypedDocument> docs;
  const std::vector<std::string> cities = {"New York", "newark", "Boston", "New York"};
  for (std::uint32_t i = 0; i < cities.size(); ++i) {
    docs.push_back(doc(i, {{0, cities[i]}, {1, schema::OptStringList{cities[i]}}}));
  }
  Segment seg({field("city", FieldType::String), field("tags", FieldType::StringArray)}, docs);
  const Roaring candidates = all_of(4);
  for (bool codes : {true, false}) {
    // The columns stay visible here, so doc_count alone picks the method: 4 candidates of 1000 go
    // through the codes, 4 of 4 through the bitmaps.
    seg.store.doc_count = codes ? 1000 : 4;
    auto r =
        compute_field_facets(seg.source(), candidates, FacetQuery{"city", "NE"}, 10, {0, "city"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->counts.size(), 2u);
    // "NE" matches "New York" and "newark" regardless of case, and "Boston" drops out of the total
    // too. The highlight keeps the stored spelling.
    EXPECT_EQ(r->total_values, 2u);
    EXPECT_EQ(r->counts[0].value, "New York");
    EXPECT_EQ(r->counts[0].highlighted, "<mark>Ne</mark>w York");
    EXPECT_EQ(r->counts[0].count, 2u);
    EXPECT_EQ(r->counts[1].highlighted, "<mark>ne</mark>wark");
    EXPECT_FALSE(r->counts[1].parent);

    // A query on another field leaves this one alone, highlight included.
    auto other =
        compute_field_facets(seg.source(), candidates, FacetQuery{"city", "ne"}, 10, {1, "tags"});
    ASSERT_TRUE(other);
    // The query names "city", so all three tags remain: "New York" with 2, then "Boston" and
    // "newark" with 1 each in byte order. That puts "newark" at index 2, without marks.
    EXPECT_EQ(other->total_values, 3u);
    EXPECT_EQ(other->counts[2].highlighted, "newark");
  }
}

TEST(FacetCounts, MethodChoiceAtAQuarterOfTheDocumentsGivesEqualResults) {
  // A fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const char* colours[] = {"red", "green", "blue", "cyan", "amber"};
  std::vector<schema::TypedDocument> docs;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    schema::OptStringList tags;
    // A document gets 0 to 3 tags drawn independently, so the same tag may occur twice in it,
    // which both methods must count once.
    for (unsigned k = rng() % 4; k > 0; --k) tags.emplace_back(colours[rng() % 5]);
    docs.push_back(doc(i, {{0, std::string(colours[rng() % 5])}, {1, std::move(tags)}}));
  }
  Segment seg({field("colour", FieldType::String), field("tags", FieldType::StringArray)}, docs);
  // A quarter of 1000 is 250: 249 candidates still use the codes, 250 are enough for the bitmaps.
  for (std::uint32_t c : {249u, 250u}) {
    Roaring candidates;
    // Takes documents 1, 5, 9 and so on. The last is 249 × 4 + 1 = 997, still inside the segment.
    for (std::uint32_t i = 0; i < c; ++i) candidates.add(i * 4 + 1);
    for (std::uint16_t id : {0, 1}) {
      // The bitmap call at the end of the previous round also raised the counter, so it must start
      // from 0 again.
      seg.filter_lookups = 0;
      auto chosen = compute_field_facets(seg.source(), candidates, std::nullopt, 3, {id, "f"});
      EXPECT_EQ(seg.filter_lookups, c == 249 ? 0 : 1) << c;
      // The reference result, with the bitmaps forced. At 249 candidates it compares the two
      // methods with each other.
      auto bitmaps =
          compute_field_facets(seg.source(false), candidates, std::nullopt, 3, {id, "f"});
      ASSERT_TRUE(chosen && bitmaps);
      EXPECT_EQ(*chosen, *bitmaps) << c << " field " << id;
      EXPECT_EQ(chosen->counts.size(), 3u);
    }
  }
}

TEST(FacetCounts, RepeatedValueInOneDocumentCountsOnce) {
  Segment seg({field("tags", FieldType::StringArray)},
              {doc(0, {{0, schema::OptStringList{"x", "x", std::nullopt, "y"}}}),
               doc(1, {{0, schema::OptStringList{"x"}}})});
  // Two candidates of 100 select the code method, which meets "x" twice in document 0 and must not
  // add it twice.
  seg.store.doc_count = 100;
  auto r = compute_field_facets(seg.source(), all_of(2), std::nullopt, 10, {0, "tags"});
  ASSERT_TRUE(r);
  EXPECT_EQ(pairs(*r), (std::vector<std::pair<std::string, std::uint64_t>>{{"x", 2}, {"y", 1}}));
}

TEST(FacetCounts, NumericStatistics) {
  Segment seg(
      {field("i", FieldType::Int32), field("f", FieldType::Float64), field("l", FieldType::Int64)},
      {doc(0, {{0, std::int32_t{1}}, {1, 1.0}}), doc(1, {{0, std::int32_t{2}}, {1, 2.0}}),
       doc(2, {{0, std::int32_t{6}}, {1, 6.0}}), doc(3, {{0, std::int64_t{100}}})});
  for (std::uint16_t id : {0, 1}) {
    auto r = compute_field_facets(seg.source(), all_of(4), std::nullopt, 10, {id, "n"});
    ASSERT_TRUE(r && r->stats);
    // The values are 1, 2 and 6: smallest 1, largest 6, sum 9, and 3 as both their number and
    // their mean. The 100 in document 3 is an int64 in an int32 field and counts as absent, or the
    // largest would be 100.
    EXPECT_EQ(*r->stats, (FacetStats{1, 6, 9, 3, 3, {9.0}}));
    EXPECT_TRUE(r->counts.empty());
    EXPECT_EQ(r->total_values, 0u);
  }
  // No value among the candidates, or no column: a result without statistics.
  auto none = compute_field_facets(seg.source(), all_of(4), std::nullopt, 10, {2, "l"});
  // A numeric field without values still yields a result, unlike an unsupported type, which yields
  // none.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->stats);
  auto no_column = compute_field_facets(seg.source(false), all_of(4), std::nullopt, 10, {0, "i"});
  ASSERT_TRUE(no_column);
  EXPECT_FALSE(no_column->stats);
}

TEST(FacetCounts, EmptyCandidatesAndUnsupportedFields) {
  Segment seg(
      {field("s", FieldType::String), field("n", FieldType::Int32), field("b", FieldType::Bool),
       field("g", FieldType::GeoPoint), field("v", FieldType::Int32Array)},
      {doc(0, {{0, std::string("x")},
               {1, std::int32_t{1}},
               {2, true},
               {3, schema::LatLng{1, 2}},
               {4, schema::OptInt32List{1}}})});
  const Roaring none;
  for (bool codes : {true, false}) {
    // No candidates is not an error: both methods return a result with an empty list.
    auto s = compute_field_facets(seg.source(codes), none, std::nullopt, 10, {0, "s"});
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->counts.empty());
    EXPECT_EQ(s->total_values, 0u);
  }
  auto n = compute_field_facets(seg.source(), none, std::nullopt, 10, {1, "n"});
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->stats);
  // Bool, geo point and int array fields have no facets, and the schema has no field 9; all four
  // give none.
  for (std::uint16_t id : {2, 3, 4, 9}) {
    EXPECT_FALSE(compute_field_facets(seg.source(), all_of(1), std::nullopt, 10, {id, "x"}));
  }
  EXPECT_TRUE(
      compute_field_facets(seg.source(), all_of(1), std::nullopt, 0, {0, "s"})->counts.empty());

  // "b" and "g" are unsupported and vanish from the results, while the other three keep the order
  // of the request. Field 0 is asked for twice and answered twice, under each name.
  const std::vector<FacetField> fields = {{0, "s"}, {2, "b"}, {1, "n"}, {3, "g"}, {0, "s2"}};
  const auto parallel = compute_facets_parallel(seg.source(), all_of(1), std::nullopt, 10, fields);
  ASSERT_EQ(parallel.size(), 3u);
  EXPECT_EQ(parallel[0].field_name, "s");
  EXPECT_EQ(parallel[1].field_name, "n");
  EXPECT_EQ(parallel[2].field_name, "s2");
  EXPECT_EQ(parallel[0].counts[0].value, "x");
}

}  // namespace
}  // namespace halvex::index
