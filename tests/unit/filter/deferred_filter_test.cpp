// Deferral decision and estimate, and the per-document check against the bitmap path.
#include "filter/deferred_filter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "unit/filter/eval_fixtures.hpp"
#include "unit/filter/segment_fixture.hpp"

namespace halvex::filter {
namespace {

namespace fid = testing::fid;
using testing::parse;

// Filter maps of a segment of `doc_count` documents where every document holds price 20.0,
// n 1 and the tag red; no document store is read by the estimate.
struct EstimateSegment {
  index::StringFilterMap strings;
  index::NumericFilterMap numerics;
  index::BoolFilterMap bools;
  index::GeoMap geo;
  Roaring all;
  index::DocStore docs;
  std::uint32_t doc_count;

  // Each index holds one key whose bitmap is the full document set, so an equality estimate is
  // either the whole segment (price 20.0, n 1, tag red) or 0 for any other value.
  explicit EstimateSegment(std::uint32_t n) : all(index::all_docs_bitmap(n)), doc_count(n) {
    numerics.emplace(fid::price,
                     index::NumericFilterIndex::build({{index::numeric_filter_key(20.0), all}}));
    numerics.emplace(fid::n, index::NumericFilterIndex::build({{1, all}}));
    strings.emplace(fid::tags, index::StringFilterIndex::build({{"red", all}}));
  }
  SegmentFilterView view() const { return {{strings, numerics, bools}, geo, all, docs, doc_count}; }
};

TEST(DeferredFilter, DecisionFollowsEstimateAndSize) {
  // The two sizes sit on either side of the limit. A range leaf is estimated at half the
  // documents, so 20000 gives 10000, which is not deferred, and 20002 gives 10001, which is.
  const EstimateSegment small(20000), large(20002);
  const FilterNode price = parse("price:>10");
  EXPECT_EQ(estimate_filter_matches(price, small.view().maps, 20000).count, 10000u);
  EXPECT_FALSE(should_defer_filter(price, small.view(), true));
  EXPECT_EQ(estimate_filter_matches(price, large.view().maps, 20002).count, 10001u);
  EXPECT_TRUE(should_defer_filter(price, large.view(), true));
  EXPECT_FALSE(should_defer_filter(price, large.view(), false));  // q is * or empty

  struct Case {
    const char* filter;
    bool deferred;
  };
  // Rows run on 20002 documents. In the first, the And takes its smallest estimate, min(10001,
  // 20002) = 10001, and is deferred; adding a geo leaf to a range lowers that to 20002 / 4 = 5000
  // and it is not. The remaining rows are refused for the shape of the tree, even where the bitmap
  // is large: tags:=red covers every document.
  const Case cases[] = {
      {"price:>0 && tags:=red", true},
      {"price:[0..100]", false},  // D / 4 = 5000
      {"loc:(0, 0, 10 km)", false},
      {"price:>10 && loc:(0, 0, 10 km)", false},
      {"tags:=red", false},                // equality only
      {"tags:=red && n:!=[2, 3]", false},  // a negated list is never estimated
      {"price:>10 || n:>0", false},        // Or
      {"price:>10 && title:york", false},  // word match
      {"price:>10 && variants:(color:=red && size:=1)", false},
      {"price:>10 && $c(a:=1)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_defer_filter(parse(c.filter), large.view(), true), c.deferred) << c.filter;
  }
  // The geo leaf refused above passes once the segment is big enough: 80000 / 4 = 20000.
  const EstimateSegment huge(80000);
  EXPECT_TRUE(should_defer_filter(parse("loc:(0, 0, 10 km)"), huge.view(), true));
}

TEST(DeferredFilter, Estimates) {
  // With 100 documents the fixed fractions come out whole: 50 for a one-sided range, 25 for a
  // closed range or a geo leaf. They ignore the stored values, so price:<5 counts 50 although
  // every price is 20.0.
  const EstimateSegment seg(100);
  struct Case {
    const char* filter;
    std::uint64_t count;
    bool complete;
  };
  // An And reports the smallest count among its estimated children, as in min(50, 25) = 25. A
  // child without an estimate, such as the word match tags:[red], leaves that count standing but
  // clears complete. An Or and a negated list fall back to all 100 documents, also incomplete.
  const Case cases[] = {
      {"tags:=red", 100, true},
      {"tags:=blue", 0, true},
      {"tags:!=red", 0, true},
      {"tags:!=blue", 100, true},
      {"tags:=[red, red, red]", 100, true},  // capped at D
      {"tags:=ALL[red, blue]", 0, true},
      {"price:<5", 50, true},
      {"price:[1..2]", 25, true},
      {"count:>1", 0, true},  // no numeric index
      {"loc:(0, 0, 1, 1)", 25, true},
      {"price:<5 && price:[1..2]", 25, true},
      {"price:<5 && tags:[red]", 50, false},
      {"tags:=red || n:=1", 100, false},
      {"n:!=[1]", 100, false},
  };
  for (const Case& c : cases) {
    const FilterEstimate e = estimate_filter_matches(parse(c.filter), seg.view().maps, 100);
    EXPECT_EQ(e.count, c.count) << c.filter;
    EXPECT_EQ(e.complete, c.complete) << c.filter;
  }
  // An And without children holds for every document, so its estimate is the full count.
  EXPECT_EQ(estimate_filter_matches(FilterNode{FilterNode::And{}}, seg.view().maps, 100).count,
            100u);
}

TEST(DeferredFilter, TreeShapes) {
  struct Case {
    const char* filter;
    bool join;
    bool equality;
  };
  // A join is found at any depth, as in the fifth row, where it sits inside an And under an Or.
  // Equality-only needs every leaf to qualify, so one range, join or word match turns it off,
  // while negated and ALL lists still count as equality.
  const Case cases[] = {
      {"n:=1", false, true},
      {"n:!=[1, 2] && tags:=ALL[a] || x:!=b", false, true},
      {"n:=1 && n:>1", false, false},
      {"$c(a:=1)", true, false},
      {"n:=1 || (n:=2 && $c(a:=1))", true, false},
      {"n:!=[1] && title:york", false, false},
  };
  for (const Case& c : cases) {
    const FilterNode node = parse(c.filter);
    EXPECT_EQ(filter_has_join(node), c.join) << c.filter;
    EXPECT_EQ(filter_is_equality_only(node), c.equality) << c.filter;
  }
  // The search must also descend through a Not, or a negated join would go unnoticed.
  EXPECT_TRUE(filter_has_join(make_not(parse("$c(a:=1)"))));
  // With no children there is no leaf to break the rule, so the empty Or counts as equality-only.
  EXPECT_TRUE(filter_is_equality_only(FilterNode{FilterNode::Or{}}));
}

TEST(DeferredFilter, AgreesWithBitmapsOnTheSampleCorpus) {
  const auto seg = testing::build_test_segment(testing::sample_docs());
  const auto view = SegmentFilterView::of(seg);
  const char* filters[] = {
      "x:!=nobody",
      "tags:=ALL[red, blue]",
      "n:!=[7, 12]",
      "price:=-0.0",
      "n:>2.5 && price:>0",
      "count:<5",
      "ints:>2",
      "title:york city",
      "loc:(0, 0, 10 km)",
      "loc:(0.3, 1, -0.1, -1)",
      "variants:(color:=red && size:=2)",
      "$c(a:=1) || n:=7",
      "flag:!=true && n:[0..100]",
  };
  for (const char* f : filters) {
    const FilterNode node = parse(f);
    const DeferredFilter deferred(node, view);
    // Starting from all documents makes the deferred filter's result comparable with the complete
    // bitmap; a smaller candidate set would hide documents it wrongly drops.
    EXPECT_EQ(deferred.filter(seg.all_docs), evaluate_filter_on_segment(node, view)) << f;
    // The one-off check and the prepared filter must also agree on each document, including those
    // that do not match.
    for (std::uint32_t d = 0; d < seg.doc_count(); ++d) {
      EXPECT_EQ(filter_matches_segment_document(node, d, view), deferred.matches(d)) << f;
    }
  }
}

TEST(DeferredFilter, GeoUsesEveryRealPoint) {
  // A document without a point is not at (0, 0), and later points of an array count.
  std::vector<schema::TypedDocument> docs{
      testing::make_doc("none", {}),
      testing::make_doc("second", {{fid::locs, std::vector<schema::LatLng>{{10, 10}, {0, 0.01}}}}),
  };
  // Document numbers follow the position in docs, so 0 is the document without points and 1 the
  // one with two.
  const auto seg = testing::build_test_segment(docs);
  const auto view = SegmentFilterView::of(seg);
  for (const char* f : {"locs:(0, 0, 5 km)", "locs:(-1, -1, 1, 1)"}) {
    const DeferredFilter deferred(parse(f), view);
    // Both areas contain (0, 0), so a missing point read as zeros would match here.
    EXPECT_FALSE(deferred.matches(0)) << f;
    // The first point (10, 10) is outside both areas; the second is about 1.1 km from the centre
    // and must be reached.
    EXPECT_TRUE(deferred.matches(1)) << f;
  }
}

}  // namespace
}  // namespace halvex::filter
