// Merging several segments' answers: hit order, facet merge, paging, groups and pins; and the
// result cache keyed by snapshot identity.
#include "search/segment_merge.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "common/snapshot_stamp.hpp"
#include "feature_fixture.hpp"
#include "search/facet_merge.hpp"
#include "search/search_cache.hpp"
#include "search/sort_parser.hpp"

namespace halvex::search {
namespace {

using testing::build_json_segment;
using testing::feature_schema;

// Carries just a document and a text match, with no segment behind it. That is enough for the
// comparison tests, where the sort value is read from the document itself.
SearchHit hit(boost::json::object doc, std::uint64_t tm) {
  SearchHit h;
  h.set_document(std::move(doc));
  h.text_match = tm;
  return h;
}

TEST(CompareMergedHits, ClauseTable) {
  auto specs = parse_sort_by("price:desc", feature_schema());
  ASSERT_TRUE(specs);
  const MergeContext ctx{*specs, &feature_schema()};
  // The text match doubles as a label that tells the hits apart in the sorted string below. Prices
  // mix integers and doubles on purpose: 20.0 and 20 must compare equal.
  const SearchHit p10 = hit({{"price", 10}}, 1), p20 = hit({{"price", 20.0}}, 1),
                  none = hit({{"id", "n"}}, 9), null_price = hit({{"price", nullptr}}, 2),
                  nan_price = hit({{"price", std::nan("")}}, 3), p20_hi = hit({{"price", 20}}, 5);
  EXPECT_TRUE(compare_merged_hits(p20, p10, ctx) < 0);
  EXPECT_TRUE(compare_merged_hits(none, p10, ctx) < 0);       // missing first when desc
  EXPECT_TRUE(compare_merged_hits(nan_price, p10, ctx) < 0);  // NaN with the missing ones
  EXPECT_TRUE(compare_merged_hits(none, null_price, ctx) == 0);
  // Equal values stay equal: one segment breaks the tie by document number, not text_match.
  EXPECT_TRUE(compare_merged_hits(p20_hi, p20, ctx) == 0);

  // Clauses one segment does not order hits by are passed over.
  const auto group_found = parse_sort_by("_group_found:asc", feature_schema());
  ASSERT_TRUE(group_found);
  // A plain hit carries no group count, so this clause leaves two hits with different prices
  // equal.
  const MergeContext gf{*group_found, &feature_schema()};
  EXPECT_TRUE(compare_merged_hits(p20_hi, p10, gf) == 0);

  // Reads as NaN (3), missing (9), null (2), the 20s (1, 5), then 10 (1). The first three tie with
  // one another, as do the two 20s, and each tie keeps its input order, so the sort has to be
  // stable.
  std::vector<SearchHit> hits{nan_price, p10, none, p20, null_price, p20_hi};
  insertion_sort_hits(hits, ctx);
  std::string order;
  for (const auto& h : hits) order += std::to_string(h.text_match);
  EXPECT_EQ(order, "392151");
}

// A nested field is read by its path, and a field one segment keeps no sort index for orders
// nothing.
TEST(CompareMergedHits, NestedFieldsAndFieldsWithoutSortIndex) {
  // Built here instead of taken from `feature_schema` because the test needs a dotted field name
  // and a sortable Bool side by side.
  schema::Schema s;
  s.enable_nested_fields = true;
  auto add = [&](std::string name, schema::FieldType type) {
    schema::FieldDef f;
    f.name = std::move(name);
    f.type = type;
    f.sort = true;
    f.optional = true;
    s.fields.push_back(std::move(f));
  };
  add("attrs.weight", schema::FieldType::Int64);
  add("flag", schema::FieldType::Bool);
  s.prepare();
  auto nested = [](boost::json::value weight) {
    return hit({{"attrs", boost::json::object{{"weight", std::move(weight)}}}}, 0);
  };
  const auto specs = parse_sort_by("attrs.weight:asc", s);
  ASSERT_TRUE(specs);
  const MergeContext ctx{*specs, &s};
  // 2^53 and 2^53 + 1 are one double: integers compare exactly, as the sort index does.
  const std::int64_t big = std::int64_t{1} << 53;
  EXPECT_TRUE(compare_merged_hits(nested(big), nested(big + 1), ctx) < 0);
  // Ascending order puts the missing value last, while the descending clause above puts it first:
  // a missing value ranks as the largest in both.
  EXPECT_TRUE(compare_merged_hits(nested(3), hit({{"attrs", boost::json::object{}}}, 0), ctx) < 0);
  // The flat key "attrs.weight" is found as well as the nested path. Were it passed over, the left
  // hit would count as missing and sort after 2.
  EXPECT_TRUE(compare_merged_hits(hit({{"attrs.weight", 1}}, 0), nested(2), ctx) < 0);
  const auto flag = parse_sort_by("flag:asc", s);
  ASSERT_TRUE(flag);
  const MergeContext fctx{*flag, &s};
  // The Bool field is declared with `sort`, yet true and false tie: the flag alone does not make a
  // field order hits.
  EXPECT_TRUE(compare_merged_hits(hit({{"flag", true}}, 0), hit({{"flag", false}}, 0), fctx) == 0);
}

TEST(MergedFacets, CountsAddAndResort) {
  auto fc = [](std::vector<std::pair<const char*, std::uint64_t>> values) {
    index::FacetCounts c;
    c.field_name = "colour";
    for (auto [v, n] : values) c.counts.push_back({v, v, std::nullopt, n});
    return c;
  };
  MergedFacets m;
  m.merge_facet_counts(fc({{"red", 5}, {"blue", 3}}));
  auto second = fc({{"blue", 4}, {"green", 1}});
  // Only the second part is marked, and the merged field is still expected to be unmarked.
  second.sampled = true;
  m.merge_facet_counts(second);
  const auto out = m.collect_facet_counts();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].sampled);
  std::string got;
  // Blue goes from second place to first because 3 + 4 = 7 passes red's 5, so the order has to be
  // worked out after adding, not taken from the first part.
  for (const auto& v : out[0].counts) got += v.value + "=" + std::to_string(v.count) + " ";
  EXPECT_EQ(got, "blue=7 red=5 green=1 ");
}

TEST(MergedFacets, AFieldNamedTwiceKeepsTwoEntries) {
  auto fc = [](std::uint64_t n) {
    index::FacetCounts c;
    c.field_name = "colour";
    c.counts.push_back({"red", "red", std::nullopt, n});
    return c;
  };
  MergedFacets m;
  // Each call hands over one segment's whole facet list, and the entries pair up by their place in
  // it: 5 + 1 = 6 twice. Matching by name alone would fold all four into one entry of 12.
  m.merge_part({fc(5), fc(5)});
  m.merge_part({fc(1), fc(1)});
  const auto out = m.collect_facet_counts();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& f : out) {
    ASSERT_EQ(f.counts.size(), 1u);
    EXPECT_EQ(f.counts[0].count, 6u);
  }
}

// Makes documents for the half-open range [from, to). Every value depends on `i` alone, so the
// ranges 0–25 and 25–40 together give exactly the documents of 0–40.
std::vector<std::string> shop_docs(int from, int to) {
  static const char* brands[] = {"nike", "puma", "adidas"};
  static const char* cats[] = {"shoe", "shirt"};
  std::vector<std::string> docs;
  for (int i = from; i < to; ++i) {
    // Prices never tie within the 40 documents: 101 is prime and does not divide 37, so `i * 37`
    // leaves a different remainder for each `i` below 101. Sorting by price thus has one right
    // order; d3, for example, costs 111 % 101 = 10.
    std::string d = R"({"id":"d)" + std::to_string(i) + R"(","title":"item )" + std::to_string(i) +
                    R"(","price":)" + std::to_string((i * 37) % 101) + R"(,"category":")" +
                    cats[i % 2] + "\"";
    // Every seventh document, starting with d0, has no brand. Those six of the 40 form the keyless
    // group in the grouping tests.
    if (i % 7 != 0) d += std::string(R"(,"brand":")") + brands[i % 3] + "\"";
    docs.push_back(d + "}");
  }
  return docs;
}

// Holds the same 40 documents twice, once as a single segment and once split 25 to 15. Most tests
// send one request through `one` and `two` and expect equal answers, so the single segment serves
// as the reference and few expected values are spelled out.
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    whole_ = build_json_segment(feature_schema(), shop_docs(0, 40));
    first_ = build_json_segment(feature_schema(), shop_docs(0, 25));
    second_ = build_json_segment(feature_schema(), shop_docs(25, 40));
  }
  Result<SearchResponse> one(const SearchRequest& r) {
    const SegmentRef refs[] = {{whole_.get(), nullptr}};
    return merge_segment_responses(refs, feature_schema(), r, nullptr, nullptr, nullptr);
  }
  Result<SearchResponse> two(const SearchRequest& r, const Roaring* deleted_first = nullptr) {
    // Deletions apply to the first segment only, and the bitmap holds document numbers of that
    // segment, not ids.
    const SegmentRef refs[] = {{first_.get(), deleted_first}, {second_.get(), nullptr}};
    return merge_segment_responses(refs, feature_schema(), r, nullptr, nullptr, nullptr);
  }
  std::shared_ptr<index::IndexSegment> whole_, first_, second_;
};

// The comma after every id lets callers search for "d3," without also matching "d30,".
std::string ids(const std::vector<SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += std::string(h.document().at("id").as_string()) + ",";
  return out;
}

// Writes each group as key=found:shown. With a limit of 2, nike gives ["nike"]=12:2, as 14 of the
// 40 numbers divide by 3 and two of those, 0 and 21, have no brand.
std::string group_keys(const SearchResponse& r) {
  std::string out;
  for (const auto& g : r.grouped_hits) {
    out += boost::json::serialize(g.group_key) + "=" + std::to_string(g.found) + ":" +
           std::to_string(g.hits.size()) + " ";
  }
  return out;
}

TEST_F(MergeTest, SecondPageOfTwoSegmentsEqualsOneSegment) {
  SearchRequest req;
  req.q = "*";
  req.sort_by = "price:asc";
  // Page 2 holds hits 8 to 14 of the merged order. These may lie anywhere in a segment's first 14,
  // so joining the second page of each segment would give a wrong answer.
  req.per_page = 7;
  req.page = 2;
  req.facet_by = "brand,category";
  auto a = one(req), b = two(req);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(ids(b->hits), ids(a->hits));
  EXPECT_EQ(b->found, a->found);
  EXPECT_EQ(b->out_of, a->out_of);
  ASSERT_EQ(b->facet_counts.size(), a->facet_counts.size());
  for (std::size_t i = 0; i < a->facet_counts.size(); ++i) {
    EXPECT_EQ(b->facet_counts[i].field_name, a->facet_counts[i].field_name);
    // Compared as maps because values with equal counts may come in either order: shoe and shirt
    // both count 20.
    std::map<std::string, std::uint64_t> x, y;
    for (const auto& v : a->facet_counts[i].counts) x[v.value] = v.count;
    for (const auto& v : b->facet_counts[i].counts) y[v.value] = v.count;
    EXPECT_EQ(x, y);
  }
}

TEST_F(MergeTest, GroupsJoinAcrossSegmentsAndPinsLandOnTheMergedPage) {
  SearchRequest req;
  req.q = "*";
  req.group_by = "brand";
  req.group_limit = 2;
  req.sort_by = "price:asc";
  auto a = one(req), b = two(req);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(group_keys(*b), group_keys(*a));
  // Counts documents, not groups, and includes those without a brand.
  EXPECT_EQ(b->found_docs, 40u);

  // Pins are positions over the merged result: on page 1 only, each hit once over the pages.
  req.group_by.reset();
  req.per_page = 5;
  // The pins come from different segments: d30 lies in the second and d3 in the first.
  req.pinned_hits = "d30:1,d3:3";
  std::string shown;
  // Eight pages of five hold all 40 documents. A ninth is read too, so a hit pushed past the end
  // by the pins would still be collected.
  for (std::uint64_t page = 1; page <= 9; ++page) {
    req.page = page;
    a = one(req);
    b = two(req);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ids(b->hits), ids(a->hits)) << page;
    if (page == 1) {
      EXPECT_EQ(ids(b->hits).substr(0, 4), "d30,");
    }
    shown += ids(b->hits);
  }
  for (int d = 0; d < 40; ++d) {
    const std::string id = "d" + std::to_string(d) + ",";
    // Equal first and last positions mean the id appears at most once. An absent id passes as
    // well, because both searches then return npos, which is why the next check is needed.
    EXPECT_EQ(shown.find(id), shown.rfind(id)) << id;
    EXPECT_NE(shown.find(id), std::string::npos) << id;
  }
  // A document deleted in its segment is never pinned.
  req.page = 1;
  // The first argument of `bitmapOf` is the number of values that follow, so this marks documents
  // 1 and 3.
  const Roaring deleted = Roaring::bitmapOf(2, 1, 3);
  b = two(req, &deleted);
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(b->hits).find("d3,"), std::string::npos);
}

TEST_F(MergeTest, LimitHitsBoundsTheFoundOfTheWholeBundle) {
  // Both queries match all 40 documents, "item" because the word is in every title, so one
  // expected count serves for both.
  for (const char* q : {"*", "item"}) {
    for (const std::uint64_t limit : {2u, 30u, 100u}) {
      SearchRequest req;
      req.q = q;
      req.query_by = {"title"};
      req.facet_by = "brand";
      req.per_page = 4;
      req.page = 2;
      req.limit_hits = limit;
      auto a = one(req), b = two(req);
      ASSERT_TRUE(a && b);
      // The limit applies to the sum, not to each segment. With 30, limiting each one alone would
      // leave 25 + 15 = 40, and with 2 it would give 4.
      EXPECT_EQ(b->found, std::min<std::uint64_t>(40, limit)) << q << " " << limit;
      EXPECT_EQ(b->found, a->found) << q << " " << limit;
      EXPECT_EQ(ids(b->hits), ids(a->hits)) << q << " " << limit;
    }
  }
}

TEST_F(MergeTest, SegmentErrorIsTheResult) {
  SearchRequest req;
  req.q = "*";
  req.facet_by = "colour";
  auto b = two(req);
  ASSERT_FALSE(b);
  // The segment's own message comes through unchanged, and no partial answer is returned.
  EXPECT_EQ(b.error().message, "Field `colour` does not have faceting enabled.");
}

TEST_F(MergeTest, FilterRefusalsAreTheSameForNoneOneEmptyOrManySegments) {
  const index::IndexSegment empty = index::IndexSegment::empty();
  auto none = [&](const SearchRequest& r) {
    // With no segment there is nothing that could refuse the filter while searching, so the merge
    // has to check it even for an empty list.
    return merge_segment_responses({}, feature_schema(), r, nullptr, nullptr, nullptr);
  };
  auto blank = [&](const SearchRequest& r) {
    const SegmentRef refs[] = {{&empty, nullptr}};
    return merge_segment_responses(refs, feature_schema(), r, nullptr, nullptr, nullptr);
  };
  // [filter_by, added filter]
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(brand:=nike", ""},
      {"brand:=nike)", ""},
      {"|| brand:=nike", ""},
      {"nosuchfield:=1", ""},
      {"x:=1) || (brand:=puma", "brand:=nike"},
      {"brand:=puma", "brand:=nike)"},
  };
  for (const auto& [filter, added] : cases) {
    SearchRequest req;
    req.q = "*";
    req.filter_by = filter;
    if (!added.empty()) req.added_filters = {added};
    auto a = none(req), b = blank(req), c = one(req), d = two(req);
    // The answer of the single full segment is the reference; the other three must give the same
    // message.
    ASSERT_FALSE(c) << filter;
    for (const auto* r : {&a, &b, &d}) {
      ASSERT_FALSE(*r) << filter;
      EXPECT_EQ(r->error().kind, ErrorKind::BadRequest) << filter;
      EXPECT_EQ(r->error().message, c.error().message) << filter;
    }
  }
  SearchRequest fine;
  fine.q = "*";
  fine.filter_by = "brand:=nike";
  // A valid filter over no segments is a success with nothing found, not an error.
  auto a = none(fine);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->found, 0u);
}

TEST_F(MergeTest, AddedFiltersBoundPinnedHitsWhateverFilterCuratedHits) {
  // Even documents are shoes: the scope admits d2 and d30, never the shirts d1 and d31.
  SearchRequest req;
  req.q = "*";
  req.per_page = 5;
  req.added_filters = {"category:=shoe"};
  // Each segment has one pin inside the scope and one outside: d2 and d1 in the first, d30 and d31
  // in the second.
  req.pinned_hits = "d1:1,d31:2,d2:3,d30:4";
  for (bool curated : {false, true}) {
    req.filter_curated_hits = curated;
    for (const char* group_by : {"", "category"}) {
      // The empty string in the loop stands for no grouping, and becomes an unset option rather
      // than an empty field name.
      req.group_by = *group_by ? std::optional<std::string>(group_by) : std::nullopt;
      auto a = one(req), b = two(req);
      ASSERT_TRUE(a && b);
      for (const auto* r : {&*a, &*b}) {
        // Plain and grouped hits go into one string, so the same checks work whichever of the two
        // lists the response fills.
        std::string shown;
        for (const auto& h : r->hits) shown += std::string(h.document().at("id").as_string()) + ",";
        for (const auto& g : r->grouped_hits) {
          for (const auto& h : g.hits) shown += std::string(h.document().at("id").as_string()) + ",";
        }
        EXPECT_EQ(shown.find("d1,"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("d31,"), std::string::npos) << shown;
        // Only the ungrouped answer has to show the admitted pins; the grouped one is checked just
        // for the excluded ids.
        if (!*group_by) {
          EXPECT_NE(shown.find("d2,"), std::string::npos) << shown;
          EXPECT_NE(shown.find("d30,"), std::string::npos) << shown;
        }
      }
    }
  }
  // Without the scope the same pins are placed.
  req.added_filters.clear();
  req.group_by.reset();
  auto open = two(req);
  ASSERT_TRUE(open);
  // Thirteen characters cover the four pins up to d30. The fifth hit of the page is not pinned and
  // is left out of the check.
  EXPECT_EQ(ids(open->hits).substr(0, 13), "d1,d31,d2,d30");
}

TEST_F(MergeTest, GroupedPagesCountTheHitsOfEarlierPages) {
  SearchRequest req;
  req.q = "*";
  req.group_by = "brand";
  req.group_limit = 2;
  req.sort_by = "price:asc";
  req.per_page = 1;
  // brand groups: adidas, nike, puma and the keyless documents' group, 2 hits each.
  for (std::uint64_t page : {1, 2, 3}) {
    req.page = page;
    auto a = one(req), b = two(req);
    ASSERT_TRUE(a && b);
    // `per_page` counts groups here, so with one group of two hits a page, pages 1, 2 and 3 start
    // after 0, 2 and 4 hits.
    EXPECT_EQ(a->hits_before_page, 2 * (page - 1)) << page;
    EXPECT_EQ(b->hits_before_page, a->hits_before_page) << page;
  }
}

TEST_F(MergeTest, GroupsAreCountedBeyondEachSegmentsWindow) {
  // One group a page: each segment's window holds one or two groups, the answer counts all.
  SearchRequest req;
  req.q = "*";
  req.group_by = "brand";
  req.per_page = 1;
  // The empty entry means no `sort_by` at all, so the default order of groups is covered too.
  for (const char* sort : {"price:asc", "_group_found:desc,price:desc", ""}) {
    for (std::uint64_t page : {1, 2, 4}) {
      req.sort_by = *sort ? std::optional<std::string>(sort) : std::nullopt;
      req.page = page;
      auto a = one(req), b = two(req);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(b->found, a->found) << sort << page;
      // The string includes each group's total, so it differs if a segment's documents are left
      // uncounted because their group fell outside its window.
      EXPECT_EQ(group_keys(*b), group_keys(*a)) << sort << page;
    }
  }
}

// The key is wrapped in a one-element array, so it serializes to the same text, such as ["x"],
// that the `group_keys` entries use.
GroupedHit group_of(boost::json::value key, std::uint64_t found, std::vector<SearchHit> hits) {
  GroupedHit g;
  g.group_key.push_back(std::move(key));
  g.found = found;
  g.hits = std::move(hits);
  return g;
}

std::string merged(const std::vector<GroupedHit>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += boost::json::serialize(g.group_key) + "=" + std::to_string(g.found) + ":" + ids(g.hits);
    out += " ";
  }
  return out;
}

// Feeds hand-made parts to the merge, so that scores, totals and windows can be set freely. Totals
// come from `group_keys`: y is 4 + 1 = 5 although only b returns a hit for it, and x is 2 + 1 = 3
// with the overlay.
TEST(MergeGroupParts, OverlayGroupsJoinAndItsRelevanceFollows) {
  SearchResponse a, b;
  a.kind = b.kind = SearchResponse::Kind::Grouped;
  a.grouped_hits.push_back(group_of("x", 2, {hit({{"id", "a1"}}, 90), hit({{"id", "a2"}}, 10)}));
  a.group_keys = {{R"(["x"])", 2}, {R"(["y"])", 4}};  // y beyond a's window
  b.grouped_hits.push_back(group_of("y", 1, {hit({{"id", "b1"}}, 80)}));
  b.group_keys = {{R"(["y"])", 1}};
  OverlayGroups overlay;
  overlay.part.kind = SearchResponse::Kind::Grouped;
  overlay.part.grouped_hits.push_back(group_of("x", 1, {hit({{"id", "o1"}}, 5'000'000)}));
  overlay.part.grouped_hits.push_back(group_of("w", 1, {hit({{"id", "o2"}}, 9'000'000)}));
  overlay.part.group_keys = {{R"(["x"])", 1}, {R"(["w"])", 1}};
  // Captures by reference but copies the parts and the overlay on each call. Edits made to them
  // between the checks take effect, while no merge changes the input of the next.
  const auto run = [&](const SearchRequest& req, bool follows) {
    std::vector<SearchResponse> parts{a, b};
    OverlayGroups o = overlay;
    o.follows = follows;
    std::vector<SortSpec> specs;
    if (req.sort_by) specs = *parse_sort_by(*req.sort_by, feature_schema());
    std::uint64_t count = 0;
    const std::string out =
        merged(merge_group_parts(parts, &o, req, feature_schema(), specs, count));
    return std::to_string(count) + " " + out;
  };
  SearchRequest req;
  req.q = "fox";
  req.group_by = "brand";
  req.group_limit = 3;
  // Text relevance of the overlay follows the segments' hits, its own groups go last.
  EXPECT_EQ(run(req, true), R"(3 ["x"]=3:a1,a2,o1, ["y"]=5:b1, ["w"]=1:o2, )");
  // Comparable hits merge by their order; the limit cuts.
  req.group_limit = 2;
  // Now 9,000,000 puts w first and 5,000,000 puts o1 at the head of x. The limit of 2 drops a2
  // from the hits, but the total of x stays 3.
  EXPECT_EQ(run(req, false), R"(3 ["w"]=1:o2, ["x"]=3:o1,a1, ["y"]=5:b1, )");
  // Unscored by one string field: ascending values, as the value index orders them.
  req.q = "*";
  // Zeroing every score leaves the group value alone to set the order. Within x the hits now tie,
  // and the segments' a1 and a2 take both places ahead of o1.
  a.grouped_hits.front().hits[0].text_match = a.grouped_hits.front().hits[1].text_match = 0;
  b.grouped_hits.front().hits[0].text_match = 0;
  overlay.part.grouped_hits[0].hits[0].text_match =
      overlay.part.grouped_hits[1].hits[0].text_match = 0;
  std::swap(overlay.part.grouped_hits[0], overlay.part.grouped_hits[1]);
  EXPECT_EQ(run(req, false), R"(3 ["w"]=1:o2, ["x"]=3:a1,a2, ["y"]=5:b1, )");
  req.sort_by = "_group_found:desc";
  // Ordered by the merged totals 5, 3 and 1. Going by a single part would not do, since b alone
  // counts just one document for y.
  EXPECT_EQ(run(req, false), R"(3 ["y"]=5:b1, ["x"]=3:a1,a2, ["w"]=1:o2, )");
}

TEST_F(MergeTest, CacheServesIdenticalQueriesOfTheSameSnapshots) {
  SearchCache cache;
  // Each segment stands for a snapshot, named by a stamp of its own.
  const common::SnapshotStamp whole_stamp, first_stamp;
  const auto stamp_of = [&](const index::IndexSegment* snapshot) {
    // Knows two snapshots only: anything other than `whole_` gets the second stamp, so `second_`
    // must not be passed here.
    return (snapshot == whole_.get() ? whole_stamp : first_stamp).value();
  };
  auto run = [&](std::string_view qs, const index::IndexSegment* snapshot,
                 std::optional<std::uint64_t> ttl) {
    const std::string key = search_cache_key({"shop", qs, stamp_of(snapshot), 7, 0});
    if (auto hit = cache.lookup(key)) return std::pair{hit, true};
    SearchRequest req;
    req.q = "*";
    req.sort_by = "price:asc";
    const SegmentRef refs[] = {{snapshot, nullptr}};
    auto r = merge_segment_responses(refs, feature_schema(), req, nullptr, nullptr, nullptr);
    // Takes the front hit without a check, so the query has to match at least one document.
    auto value = std::make_shared<const std::string>(boost::json::serialize(
        boost::json::object{{"found", r->found}, {"first", r->hits.front().document()}}));
    cache.insert(key, effective_cache_ttl(ttl), value);
    return std::pair{std::shared_ptr<const std::string>(value), false};
  };
  auto [first, cached1] = run("q=*&sort_by=price:asc", whole_.get(), std::nullopt);
  EXPECT_FALSE(cached1);
  auto [again, cached2] = run("q=*&sort_by=price:asc", whole_.get(), std::nullopt);
  EXPECT_TRUE(cached2);
  // Compares addresses, not text: the hit must be the stored object itself rather than an equal
  // one built again.
  EXPECT_EQ(again.get(), first.get());
  // The query text goes into the key as it stands, so the same parameters in another order miss.
  EXPECT_FALSE(run("sort_by=price:asc&q=*", whole_.get(), std::nullopt).second);
  EXPECT_FALSE(run("q=*&sort_by=price:asc", first_.get(), std::nullopt).second);  // new snapshot
  EXPECT_FALSE(run("q=*&x=ttl0", whole_.get(), 0).second);
  // The pause lets the clock move past the moment of insertion, so the entry with a lifetime of 0
  // has surely run out at the next lookup.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(run("q=*&x=ttl0", whole_.get(), 0).second);  // expired
  EXPECT_EQ(effective_cache_ttl(std::nullopt), 60u);
  // An unset lifetime becomes 60, and the largest possible one is cut to 86400 instead of
  // overflowing.
  EXPECT_EQ(effective_cache_ttl(UINT64_MAX), 86400u);
}

}  // namespace
}  // namespace halvex::search
