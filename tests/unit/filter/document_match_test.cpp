// document_matches_filter over typed documents: parsed filters against a small corpus.
#include "filter/document_match.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "filter/eval_geo.hpp"
#include "unit/filter/eval_fixtures.hpp"

namespace halvex::filter {
namespace {

namespace fid = testing::fid;
using testing::make_doc;
using testing::parse;

struct Case {
  const char* filter;
  const char* ids;  // matching document ids, space-separated
};

// Ids come out in corpus order, so expected strings must list them ascending; an empty string
// means that no document matched.
std::string matching_ids(const FilterNode& node) {
  // Built once and shared by all calls, which works because matching reads the documents without
  // changing them.
  static const std::vector<schema::TypedDocument> docs = testing::sample_docs();
  std::string out;
  for (const auto& d : docs) {
    if (!document_matches_filter(node, d)) continue;
    if (!out.empty()) out += ' ';
    out += d.id;
  }
  return out;
}

// A mismatch is reported with its filter text and the remaining rows still run.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(matching_ids(parse(c.filter)), c.ids) << "filter: " << c.filter;
  }
}

// A missing field satisfies a negation but not an equality. d2 has no fields, so it passes
// x:!=nobody and flag:!=true, yet flag:=false finds d1 alone. ALL needs every listed value in one
// document, which rules out d1 with its red and null tags.
TEST(DocumentMatch, EqualityAndLists) {
  run_table({
      {"x:!=nobody", "d0 d1 d2 d3 d4"},
      {"tags:=ALL[red, blue]", "d0"},
      {"tags:=[blue, green]", "d0"},
      {"ints:=2", "d0"},
      {"n:!=[7, 12]", "d2 d3 d4"},
      {"flag:=false", "d1"},
      {"flag:!=true", "d1 d2 d3 d4"},
      {"(n:=7 || n:=12) && flag:=true", "d0"},
      {"x:=acme && n:=8", ""},
  });
}

// A reversed range such as [10..5] is empty rather than swapped, and a document without the field
// fails every comparison. For arrays one element is enough: ints 1, 2, 3 satisfy [3..9] through
// the 3 but have nothing in [4..9].
TEST(DocumentMatch, NumbersCompareByValue) {
  run_table({
      {"n:[10..5]", ""},
      {"price:5", "d0"},
      {"price:=5.0000000001", "d0"},  // within 1e-9
      {"price:=-0.0", "d1"},          // equal to a stored 0.0 here
      {"price:[-3..1]", "d1 d4"},
      {"n:>2.5", "d0 d1"},  // float literals on an integer field compare by value
      {"n:<7.5", "d0"},
      {"n:=7.0", "d0"},
      {"n:=7.5", ""},
      {"count:<5", "d3"},  // the smallest int64
      {"ints:>1", "d0"},   // an integer array holds when one element does
      {"ints:<1", ""},
      {"ints:[4..9]", ""},
      {"ints:[3..9]", "d0"},
  });
}

// The first differing byte decides. "New York City" and "Newark" differ at the fourth byte, a
// space against an a, and the space is smaller, so d0 is absent from title:>=Newark.
TEST(DocumentMatch, StringsOrderByBytes) {
  run_table({
      {"title:>Newark", "d4"},  // y sorts after N
      {"title:>=Newark", "d1 d4"},
      {"title:<b", "d0 d1"},  // upper-case N sorts before b
  });
}

// The words must appear next to each other and in the given order, ignoring case, and text is
// split at whitespace so punctuation stays attached. In a list of phrases one hit is enough:
// tags:[blue, nothing] matches d0 through blue.
TEST(DocumentMatch, WordRuns) {
  run_table({
      {"title:york city", "d0"},  // "york," is another word
      {"title:NEW york", "d0"},
      {"title:city york", ""},
      {"title:\"  \"", ""},  // no word never matches
      {"tags:[red]", "d0 d1"},
      {"tags:[blue, nothing]", "d0"},
  });
}

// The latitudes give the distances: 0.05 degrees is about 5.56 km for d0 and 0.2 degrees about
// 22.24 km for d1. A NaN radius or coordinate matches nothing, and d2 and d4 have no point at all.
TEST(DocumentMatch, GeoLeaves) {
  run_table({
      {"loc:(0, 0, 10 km)", "d0"},  // d1 is 22 km away, d3 has a NaN latitude
      {"loc:(0, 0, 25 km)", "d0 d1"},
      {"loc:(0, 0, NaN km)", ""},
      {"loc:(0.3, 1, -0.1, -1)", "d0 d1"},
      {"loc:(0.2, 0, 0.1, 1)", "d1"},  // an edge is inside
  });
  // Corners stored the wrong way round still select the same box.
  const FilterNode swapped{FilterNode::GeoBox{fid::loc, 0.3, 1, -0.1, -1}};
  // The node is built by hand, so the matcher itself has to order the corners here.
  EXPECT_EQ(matching_ids(swapped), "d0 d1");
}

// The short way round must be measured. From 179.95 to -179.98 is 0.07 degrees, about 7.8 km at
// the equator and inside 10 km; from 179.5 it is 0.52 degrees, about 58 km.
TEST(DocumentMatch, GeoRadiusAcrossTheAntimeridian) {
  const auto doc = make_doc("p", {{fid::loc, schema::LatLng{0, -179.98}}});
  EXPECT_TRUE(document_matches_filter(parse("loc:(0, 179.95, 10 km)"), doc));
  EXPECT_FALSE(document_matches_filter(parse("loc:(0, 179.5, 10 km)"), doc));
}

// As a segment's geo index holds them (SegmentEval.GeoArrayFieldUsesEveryPoint): any point of a
// geopoint[] value counts, an empty list none.
TEST(DocumentMatch, GeoLeavesOnGeopointArraysUseEveryPoint) {
  const std::vector<schema::TypedDocument> docs{
      make_doc("a0", {{fid::locs, std::vector<schema::LatLng>{{10, 10}, {0.01, 0}}}}),
      make_doc("a1", {{fid::locs, std::vector<schema::LatLng>{{10, 10}}}}),
      make_doc("a2", {{fid::locs, std::vector<schema::LatLng>{}}}),
  };
  // The flags in match follow the order of docs. In the fifth row each geo leaf may be met by a
  // different point of a0: (0.01, 0) lies in the circle and (10, 10) in the box. The last row lies
  // between the points and near neither.
  const struct {
    const char* filter;
    std::vector<bool> match;
  } cases[] = {
      {"locs:(0, 0, 5 km)", {true, false, false}},
      {"locs:(1, -1, -1, 1)", {true, false, false}},
      {"locs:(10, 10, 1 km)", {true, true, false}},
      {"locs:(9, 9, 11, 11)", {true, true, false}},
      {"locs:(0, 0, 5 km) && locs:(9, 9, 11, 11)", {true, false, false}},
      {"locs:(5, 5, 10 km)", {false, false, false}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(document_matches_filter(parse(c.filter), docs[i]), c.match[i])
          << c.filter << " on " << docs[i].id;
    }
  }
}

// Conditions are tested together at one array index. d3 holds red, blue, green beside 1, 2, 3, so
// green pairs with 3; green with 1 fails although both values occur, at indexes 2 and 0.
TEST(DocumentMatch, NestedAndHoldsAtOnePosition) {
  run_table({
      {"variants:(color:=blue && size:=2)", "d3"},
      {"variants:(color:=red && size:=2)", "d4"},
      {"variants:(color:=green && size:=3)", "d3"},
      {"variants:(color:=green && size:=1)", ""},
  });
}

TEST(DocumentMatch, NestedAndElementKinds) {
  const auto doc = make_doc("v", {{fid::vec, std::vector<float>{1.5f, std::nanf("")}},
                                  {fid::color, testing::strs({"red", nullptr})},
                                  {fid::vprice, 2.5}});
  auto cond = [](std::uint16_t f, FilterValue v) {
    return FilterNode::NestedCondition{f, std::move(v)};
  };
  // Nodes are built directly so that the tests can use an empty condition list, NaN and exact
  // value types.
  auto nested = [](std::vector<FilterNode::NestedCondition> c) {
    return FilterNode{FilterNode::NestedAnd{std::move(c)}};
  };
  // With no conditions there is nothing to fail, so the node holds.
  EXPECT_TRUE(document_matches_filter(nested({}), doc));
  // Both values sit at index 0, 1.5 in vec and red in color.
  EXPECT_TRUE(document_matches_filter(nested({cond(fid::vec, FilterValue::floating(1.5)),
                                              cond(fid::color, FilterValue::str("red"))}),
                                      doc));
  // A float element never equals an Int; a non-finite one is missing; a single float has no
  // element, while a single string is the element at position 0.
  EXPECT_FALSE(document_matches_filter(nested({cond(fid::vec, FilterValue::integer(1))}), doc));
  EXPECT_FALSE(document_matches_filter(nested({cond(fid::vec, FilterValue::floating(std::nan(""))),
                                               cond(fid::color, FilterValue::str("red"))}),
                                       doc));
  EXPECT_FALSE(
      document_matches_filter(nested({cond(fid::vprice, FilterValue::floating(2.5))}), doc));
  EXPECT_TRUE(document_matches_filter(nested({cond(fid::x, FilterValue::str("acme"))}),
                                      make_doc("s", {{fid::x, std::string("acme")}})));
  // The single string counts at index 0 only, while red is at index 1, so no position satisfies
  // both conditions.
  EXPECT_FALSE(document_matches_filter(nested({cond(fid::x, FilterValue::str("acme")),
                                               cond(fid::color, FilterValue::str("red"))}),
                                       make_doc("s", {{fid::x, std::string("acme")},
                                                      {fid::color, testing::strs({"b", "red"})}})));
  // A null element is missing.
  EXPECT_FALSE(document_matches_filter(
      nested({cond(fid::vec, FilterValue::floating(1.5)), cond(fid::color, FilterValue::str(""))}),
      doc));
}

// A document alone cannot satisfy a join, so an And containing one fails and an Or depends on its
// other branch: d0 matches through n 7.
TEST(DocumentMatch, JoinNeverHolds) {
  run_table({
      {"$c(a:=1)", ""},
      {"$c(a:=1) || n:=7", "d0"},
      {"n:=7 && $c(a:=1)", ""},
  });
}

// The complement includes documents without a title, d2 and d3, and d4, whose "york," is not the
// word york.
TEST(DocumentMatch, NotNegatesAnyNode) {
  const FilterNode n{FilterNode::Not{std::make_unique<FilterNode>(parse("title:york city"))}};
  EXPECT_EQ(matching_ids(n), "d1 d2 d3 d4");
}

// Runs of spaces and tabs separate words like a single space. In a list, null elements are skipped
// and a run has to fit inside one element.
TEST(DocumentMatch, WordHelpers) {
  const std::vector<std::string> words{"york", "city"};
  EXPECT_TRUE(words_in_text(words, "New  York\tCITY"));
  EXPECT_FALSE(words_in_text(words, "york, city"));
  EXPECT_TRUE(words_in_any_element(words, testing::strs({nullptr, "x", "york city"})));
  EXPECT_FALSE(words_in_any_element(words, testing::strs({nullptr, "city york"})));
}

// On the sphere used, one degree of latitude is about 111.19 km, so 0.05 degrees gives 5.56 km.
// Opposite points give half the circumference, where rounding could otherwise push the inverse
// function out of its domain. A NaN coordinate stays NaN in the result.
TEST(Haversine, KnownDistances) {
  EXPECT_NEAR(haversine_km(0, 0, 0.05, 0), 5.56, 0.01);
  EXPECT_NEAR(haversine_km(0, 0, 0.2, 0), 22.24, 0.01);
  EXPECT_NEAR(haversine_km(48.8566, 2.3522, 51.5074, -0.1278), 343.5, 0.5);  // Paris-London
  EXPECT_NEAR(haversine_km(0, 0, 0, 180), 20015.09, 0.01);                   // antipodes: no NaN
  EXPECT_TRUE(std::isnan(haversine_km(std::nan(""), 0, 0, 0)));
}

}  // namespace
}  // namespace halvex::filter
