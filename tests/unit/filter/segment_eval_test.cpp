// evaluate_filter_on_segment over a hand-built segment: tables of filters and matching ids.
#include "filter/segment_eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "filter/eval_column.hpp"
#include "unit/filter/eval_fixtures.hpp"
#include "unit/filter/segment_fixture.hpp"

namespace halvex::filter {
namespace {

namespace fid = testing::fid;
using testing::make_doc;
using testing::parse;

struct Case {
  const char* filter;
  const char* ids;  // matching document ids, space-separated
};

std::string ids_of(const Roaring& set, const index::IndexSegment& seg) {
  std::string out;
  for (const std::uint32_t d : set) {
    if (!out.empty()) out += ' ';
    out += seg.docs.ids[d];
  }
  return out;
}

const index::IndexSegment& sample_segment() {
  static const index::IndexSegment seg = testing::build_test_segment(testing::sample_docs());
  return seg;
}

std::string matching_ids(const FilterNode& node, const index::IndexSegment& seg) {
  return ids_of(evaluate_filter_on_segment(node, seg), seg);
}

void run_table(const std::vector<Case>& cases, const index::IndexSegment& seg = sample_segment()) {
  for (const Case& c : cases) {
    EXPECT_EQ(matching_ids(parse(c.filter), seg), c.ids) << "filter: " << c.filter;
  }
}

TEST(SegmentEval, EqualityAndLists) {
  run_table({
      {"x:!=nobody", "d0 d1 d2 d3 d4"},  // documents without x included
      {"tags:=ALL[red, blue]", "d0"},
      {"tags:=[blue, green]", "d0"},
      {"ints:=2", "d0"},
      {"n:!=[7, 12]", "d2 d3 d4"},
      {"flag:=false", "d1"},
      {"flag:!=true", "d1 d2 d3 d4"},
      {"(n:=7 || n:=12) && flag:=true", "d0"},
      {"n:=7.5", ""},  // no integer equals it: a text on a numeric field
      {"n:!=7.5", "d0 d1 d2 d3 d4"},
      {"title:=7", ""},  // an integer on a string field
  });
}

TEST(SegmentEval, NumericKeys) {
  run_table({
      {"n:[10..5]", ""},
      {"n:[7..7]", "d0"},
      {"price:5", "d0"},
      {"price:=5.0000000001", ""},  // exact keys here
      {"price:=-0.0", ""},          // misses the stored 0.0
      {"price:=0", "d1"},
      {"price:[-3..1]", "d1 d4"},
      {"price:<0", "d4"},
      {"n:>2.5", "d0 d1"},  // float literals on an integer field compare by value
      {"n:<7.5", "d0"},
      {"n:=7.0", "d0"},
      {"n:=7.5", ""},
      {"count:<5", "d3"},  // includes the smallest int64
      {"count:<-9223372036854775808", ""},
      {"ints:>2", "d0"},      // some element inside
      {"title:>Newark", ""},  // string fields have no numeric keys
  });
}

// The parser refuses a text compared with a numeric field; a tree built with one anyway reads
// a text bound as the outermost key.
TEST(SegmentEval, TextBoundOnANumericFieldTakesEveryKey) {
  const auto& seg = sample_segment();
  const FilterValue text = FilterValue::str("abc");
  EXPECT_EQ(matching_ids(FilterNode{FilterNode::Ge{{fid::n, text}}}, seg), "d0 d1");
  EXPECT_EQ(matching_ids(FilterNode{FilterNode::Le{{fid::n, text}}}, seg), "d0 d1");
}

TEST(SegmentEval, WordRuns) {
  run_table({
      {"title:york city", "d0"},  // "york," in d4 is another word
      {"title:NEW  york", "d0"},
      {"title:city york", ""},
      {"title:\"  \"", ""},
      {"tags:[red]", "d0 d1"},
      {"tags:[blue, nothing]", "d0"},
      {"code:anything", ""},  // no index for the field
  });
}

TEST(SegmentEval, NestedAndHoldsAtOnePosition) {
  run_table({
      {"variants:(color:=blue && size:=2)", "d3"},
      {"variants:(color:=red && size:=2)", "d4"},
      {"variants:(color:=green && size:=3)", "d3"},
      {"variants:(color:=green && size:=1)", ""},
  });
}

TEST(SegmentEval, NestedAndScalarsCountAtPositionZero) {
  const std::vector<schema::TypedDocument> docs{
      make_doc("s0", {{fid::color, testing::strs({"red", "blue"})}, {fid::n, std::int32_t{5}}}),
      make_doc("s1", {{fid::color, testing::strs({"blue", "red"})}, {fid::n, std::int32_t{5}}}),
      make_doc("s2", {{fid::x, std::string("k")}, {fid::n, std::int32_t{5}}}),
      make_doc("s3", {{fid::vprice, 1.5}, {fid::color, testing::strs({"red"})}}),
  };
  const auto seg = testing::build_test_segment(docs);
  auto nested = [](std::vector<FilterNode::NestedCondition> c) {
    return FilterNode{FilterNode::NestedAnd{std::move(c)}};
  };
  auto str = [](const char* s) { return FilterValue::str(s); };
  EXPECT_EQ(
      matching_ids(nested({{fid::color, str("red")}, {fid::n, FilterValue::integer(5)}}), seg),
      "s0");
  EXPECT_EQ(matching_ids(nested({{fid::x, str("k")}, {fid::n, FilterValue::integer(5)}}), seg),
            "s2");
  // Conditions on floats never hold; no conditions give nothing.
  EXPECT_EQ(matching_ids(nested({{fid::vprice, FilterValue::floating(1.5)}}), seg), "");
  EXPECT_EQ(matching_ids(nested({}), seg), "");
}

TEST(SegmentEval, JoinIsEmpty) {
  run_table({
      {"$c(a:=1)", ""},
      {"$c(a:=1) || n:=7", "d0"},
      {"n:=7 && $c(a:=1)", ""},
  });
}

TEST(SegmentEval, EmptyListsAndNegations) {
  const auto& seg = sample_segment();
  EXPECT_EQ(matching_ids(FilterNode{FilterNode::And{}}, seg), "");
  EXPECT_EQ(matching_ids(FilterNode{FilterNode::Or{}}, seg), "");
  EXPECT_EQ(matching_ids(FilterNode{FilterNode::AllOf{{fid::tags, {}}}}, seg), "");
  EXPECT_EQ(matching_ids(FilterNode{FilterNode::InList{{fid::tags, {}}}}, seg), "");
  EXPECT_EQ(matching_ids(make_not(parse("title:york city")), seg), "d1 d2 d3 d4");
  EXPECT_EQ(matching_ids(make_not(parse("$c(a:=1)")), seg), "d0 d1 d2 d3 d4");
}

TEST(SegmentEval, WideOrEqualsSequentialUnion) {
  const auto& seg = sample_segment();
  const FilterNode wide =
      parse("n:=7 || n:=12 || flag:=false || title:york city || variants:(color:=red && size:=2)");
  Roaring expected;
  for (const FilterNode& c : std::get<FilterNode::Or>(wide.node).children) {
    expected |= evaluate_filter_on_segment(c, seg);
  }
  EXPECT_EQ(evaluate_filter_on_segment(wide, seg), expected);
  EXPECT_EQ(ids_of(expected, seg), "d0 d1 d4");
}

// An And narrows candidates first and may read ranges from stored values: both ways agree
// on the key order (-0.0 below 0.0, NaN above infinity).
TEST(SegmentEval, RangesUnderAndMatchTheKeyBitmaps) {
  const double values[] = {-0.0, 0.0, std::nan(""), 1.5, -1.5, INFINITY, -INFINITY, 2.0};
  std::vector<schema::TypedDocument> docs;
  for (std::size_t i = 0; i < 64; ++i) {
    // Many distinct keys, so that a narrow sibling makes reading stored values the cheaper way.
    const double price = i < 16 ? values[i % 8] : static_cast<double>(i) / 4 - 8;
    docs.push_back(
        make_doc("v" + std::to_string(i),
                 {{fid::price, price}, {fid::n, std::int32_t(i % 5)}, {fid::flag, i % 3 == 0}}));
  }
  docs.push_back(make_doc("none", {{fid::flag, true}}));
  const auto seg = testing::build_test_segment(docs);
  const char* ranges[] = {"price:>=0",  "price:<0", "price:[-1.5..1.5]", "price:>2", "price:<=-0.0",
                          "price:>inf", "n:>2",     "n:[1..3]",          "n:<1"};
  for (const char* r : ranges) {
    // The key bitmaps' own union, independent of the evaluator's paths.
    const FilterNode range = parse(r);
    const NumericRangeSpec spec = *numeric_range_of(range);
    const Roaring by_keys = seg.numeric_filters.at(spec.field).range(spec.lower, spec.upper);
    EXPECT_EQ(evaluate_filter_on_segment(range, seg), by_keys) << r;
    for (const char* narrow : {"flag:=true", "n:=1", "price:=-1.5", "x:!=q"}) {
      const std::string text = std::string(narrow) + " && " + r;
      const Roaring expected = evaluate_filter_on_segment(parse(narrow), seg) & by_keys;
      EXPECT_EQ(evaluate_filter_on_segment(parse(text), seg), expected) << text;
    }
  }
}

// Geo: the sample corpus, then points placed for the window and edge cases.
TEST(SegmentEval, GeoLeaves) {
  run_table({
      {"loc:(0, 0, 10 km)", "d0"},  // (0.05, 0) is 5.6 km away, (0.2, 0) 22 km; d3 is NaN
      {"loc:(0, 0, 25 km)", "d0 d1"},
      {"loc:(0, 0, NaN km)", ""},
      {"loc:(0, 0, -5 km)", ""},
      {"loc:(0.3, 1, -0.1, -1)", "d0 d1"},
      {"loc:(-0.1, -1, 0.3, 1)", "d0 d1"},
      {"loc:(0.2, 0, 0.1, 1)", "d1"},  // an edge is inside
      {"locs:(0, 0, 10 km)", ""},      // no index for the field
  });
  const FilterNode swapped{FilterNode::GeoBox{fid::loc, 0.3, 1, -0.1, -1}};
  EXPECT_EQ(matching_ids(swapped, sample_segment()), "d0 d1");
}

std::vector<schema::TypedDocument> point_docs(const std::vector<schema::LatLng>& pts) {
  std::vector<schema::TypedDocument> docs;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    docs.push_back(make_doc("p" + std::to_string(i), {{fid::loc, pts[i]}}));
  }
  return docs;
}

TEST(SegmentEval, GeoRadiusEdges) {
  const auto seg = testing::build_test_segment(point_docs({
      {0, -179.98},  // p0: 7.8 km from (0, 179.95) across the antimeridian
      {0.0899, 0},   // p1: 9.996 km from (0, 0), just inside the true bounding box
      {0, 0.0900},   // p2: 10.008 km from (0, 0)
      {40, 30},      // p3: 3039 km from (60, 0), inside a flat 0.95 R
      {89.9, 120},   // p4: 22 km from (89.9, -60) over the pole
      {0.0890, 0},   // p5: 9.896 km, decided by the haversine distance
      {0, -179.5},   // p6: 61 km from (0, 179.95)
  }));
  run_table(
      {
          {"loc:(0, 179.95, 10 km)", "p0"},
          {"loc:(0, -179.99, 10 km)", "p0"},
          {"loc:(0, 0, 10 km)", "p1 p5"},
          {"loc:(0, 0, 9.9 km)", "p5"},
          {"loc:(60, 0, 3000 km)", ""},
          {"loc:(60, 0, 3100 km)", "p3"},
          {"loc:(89.9, -60, 25 km)", "p4"},
          {"loc:(0, 0, 30000 km)", "p0 p1 p2 p3 p4 p5 p6"},
          {"loc:(0, 0, inf km)", "p0 p1 p2 p3 p4 p5 p6"},
      },
      seg);
}

TEST(SegmentEval, GeoArrayFieldUsesEveryPoint) {
  std::vector<schema::TypedDocument> docs{
      make_doc("a0", {{fid::locs, std::vector<schema::LatLng>{{10, 10}, {0.01, 0}}}}),
      make_doc("a1", {{fid::locs, std::vector<schema::LatLng>{{10, 10}}}}),
  };
  const auto seg = testing::build_test_segment(docs);
  run_table({{"locs:(0, 0, 5 km)", "a0"}, {"locs:(1, -1, -1, 1)", "a0"}}, seg);
}

}  // namespace
}  // namespace halvex::filter
