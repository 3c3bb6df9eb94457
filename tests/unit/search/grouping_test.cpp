// Grouping of hits: group_by parsing, keys and the four paths.
#include "search/grouping.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cmath>

#include "feature_fixture.hpp"
#include "schema/typed_document.hpp"
#include "search/sort_parser.hpp"

namespace halvex::search {
namespace {

using testing::build_json_segment;
using testing::feature_schema;

// Writes the groups in result order as key=found. `found` counts all matching documents of a
// group, so it can exceed the number of hits kept.
std::string keys_of(const GroupingResult& r) {
  std::string out;
  for (const FinishedGroup& g : r.groups) {
    if (!out.empty()) out += ' ';
    out += boost::json::serialize(g.key) + "=" + std::to_string(g.found);
  }
  return out;
}

// Lists the kept hits in rank order, at most group_limit of them.
std::vector<std::uint32_t> docs_of(const FinishedGroup& g) {
  std::vector<std::uint32_t> out;
  for (const ScoredDoc& d : g.hits) out.push_back(d.doc);
  return out;
}

TEST(ParseGroupBy, NamesAndMessages) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> ids;
    const char* error;
  };
  // The ids follow the order in which the names are first given. A null `error` marks a case that
  // must parse.
  const Case cases[] = {
      {"brand", {1}, nullptr},
      {" brand , , category ", {1, 3}, nullptr},
      {"brand,brand", {1}, nullptr},  // a field named twice groups once
      {"brand,category,brand", {1, 3}, nullptr},
      {"", {}, nullptr},
      {"colour", {}, "Field `colour` must have faceting enabled for group_by."},
      {"brand, x", {}, "Group-by field `x` not found in schema."},
  };
  for (const Case& c : cases) {
    auto r = parse_group_by(c.text, feature_schema());
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.ids) << c.text;
    }
  }
}

class GroupingTest : public ::testing::Test {
 protected:
  // By brand, nike has documents 0, 3 and 5, adidas 1 and 6, and puma 4, while document 2 has no
  // brand. The prices all differ, so sorting by price leaves no ties.
  void SetUp() override {
    seg_ = build_json_segment(
        feature_schema(),
        {
            R"({"id":"0","brand":"nike","price":30,"rating":1.5,"tags":["a","b"],"sizes":[1]})",
            R"({"id":"1","brand":"adidas","price":20,"tags":["b","a"]})",
            R"({"id":"2","price":50})",
            R"({"id":"3","brand":"nike","price":10,"tags":["a","b"]})",
            R"({"id":"4","brand":"puma","price":40,"sizes":[2]})",
            R"({"id":"5","brand":"nike","price":60})",
            R"({"id":"6","brand":"adidas","price":70})",
        });
  }
  // fields_ is read when this is called, so a test that groups by other fields must assign it
  // first.
  GroupSettings settings(std::uint64_t limit = 3, bool missing = true) {
    return GroupSettings{fields_, limit, missing};
  }
  std::shared_ptr<index::IndexSegment> seg_;
  std::vector<std::uint16_t> fields_{1};
};

TEST_F(GroupingTest, WildcardByOneStringFieldUsesValueOrderWithNullLast) {
  GroupingInput in;
  in.candidates = &seg_->all_docs;
  auto r = group_hits(in, *seg_, feature_schema(), settings(2));
  EXPECT_EQ(keys_of(r), R"(["adidas"]=2 ["nike"]=3 ["puma"]=1 [null]=1)");
  // nike is the second group. Its three documents are all counted, but only the first two, 0 and
  // 3, are kept.
  EXPECT_EQ(docs_of(r.groups[1]), (std::vector<std::uint32_t>{0, 3}));  // group_limit 2
  EXPECT_EQ(r.found_docs, 7u);

  // Without missing values the null group disappears; found_docs still counts its document.
  r = group_hits(in, *seg_, feature_schema(), settings(2, false));
  EXPECT_EQ(keys_of(r), R"(["adidas"]=2 ["nike"]=3 ["puma"]=1)");
  EXPECT_EQ(r.found_docs, 7u);
}

TEST_F(GroupingTest, StringIndexPathAgreesWithDocumentPath) {
  // The first argument of bitmapOf is the number of values that follow. Document 1 is left out,
  // which brings adidas down to one.
  const Roaring cands = Roaring::bitmapOf(6, 0, 2, 3, 4, 5, 6);
  GroupingInput in;
  in.candidates = &cands;
  const auto fast = group_hits(in, *seg_, feature_schema(), settings(1));
  // group_candidates meets the brands in document order: nike at 0, none at 2, puma at 4 and
  // adidas at 6. group_hits returns them by value with null last.
  auto slow = group_candidates(cands, *seg_, settings(1));
  // Same groups, different order: value order versus first appearance.
  EXPECT_EQ(keys_of(fast), R"(["adidas"]=1 ["nike"]=3 ["puma"]=1 [null]=1)");
  EXPECT_EQ(keys_of(slow), R"(["nike"]=3 [null]=1 ["puma"]=1 ["adidas"]=1)");
  EXPECT_EQ(docs_of(slow.groups[0]), (std::vector<std::uint32_t>{0}));
}

TEST_F(GroupingTest, TwoFieldsGroupByFirstAppearanceAndArraysAreWholeValues) {
  // The brand alone no longer decides: nike splits into documents 0 and 3, which share their tags,
  // and 5, which has none. Tags are compared as a whole and in order, so ["b","a"] is not the same
  // key as ["a","b"].
  fields_ = {1, 6};
  auto r = group_candidates(seg_->all_docs, *seg_, settings());
  EXPECT_EQ(keys_of(r),
            R"(["nike",["a","b"]]=2 ["adidas",["b","a"]]=1 [null,null]=1 ["puma",null]=1 )"
            R"(["nike",null]=1 ["adidas",null]=1)");
  // An int32[] field is always missing.
  fields_ = {7};
  // Documents 0 and 4 do have sizes, yet all seven land in the null group. With missing values
  // left out no group remains, and found_docs still counts the candidates.
  EXPECT_EQ(keys_of(group_candidates(seg_->all_docs, *seg_, settings())), "[null]=7");
  r = group_candidates(seg_->all_docs, *seg_, settings(3, false));
  EXPECT_TRUE(r.groups.empty());
  EXPECT_EQ(r.found_docs, 7u);
}

TEST_F(GroupingTest, ScoredPathKeepsBestHitsAndRanksGroupsByBest) {
  // nike: docs 0, 3, 5 with 0.9, 0.5, 0.7; adidas: 1, 6 with 0.95, NaN.
  std::vector<float> scores(7, 0.0f);
  scores[0] = 0.9f;
  scores[3] = 0.5f;
  scores[5] = 0.7f;
  scores[1] = 0.95f;
  scores[6] = std::nanf("");
  auto r = group_scored_candidates(seg_->all_docs, scores, *seg_, settings(2));
  // Groups rank by their best hit: adidas 0.95, then nike 0.9. The null group and puma tie at 0,
  // and document 2 comes before document 4.
  EXPECT_EQ(keys_of(r), R"(["adidas"]=2 ["nike"]=3 [null]=1 ["puma"]=1)");
  // The NaN document ranks last in its group but is still counted, and kept since there is room
  // for two. In nike the limit drops document 3, which has the lowest score.
  EXPECT_EQ(docs_of(r.groups[0]), (std::vector<std::uint32_t>{1, 6}));
  EXPECT_EQ(docs_of(r.groups[1]), (std::vector<std::uint32_t>{0, 5}));
  // group_limit 0: no hits, full counts.
  r = group_scored_candidates(seg_->all_docs, scores, *seg_, settings(0));
  // With no kept hits there is no best score to rank by, so the groups follow their first
  // documents: 0, 1, 2 and 4.
  EXPECT_EQ(keys_of(r), R"(["nike"]=3 ["adidas"]=2 [null]=1 ["puma"]=1)");
  for (const auto& g : r.groups) EXPECT_TRUE(g.hits.empty());
}

// Equal scores rank the older document first, inside a group and between groups' first hits,
// whatever order the hits arrived in: what a merge of several segments reproduces.
TEST_F(GroupingTest, ScoredPathBreaksTiesByDocumentNumber) {
  // nike: 0, 3, 5 with 1, 2, 2; adidas: 1, 6 with 2, 0; puma: 4 with 2; null: 2 with 0.
  std::vector<float> scores(7, 0.0f);
  scores[0] = 1.0f;
  scores[3] = 2.0f;
  scores[5] = 2.0f;
  scores[1] = 2.0f;
  scores[4] = 2.0f;
  const auto r = group_scored_candidates(seg_->all_docs, scores, *seg_, settings(2));
  // Three groups have a best score of 2. Their first hits are documents 1, 3 and 4, which fixes
  // the order; nike's document 0 scores lower and does not count for it.
  EXPECT_EQ(keys_of(r), R"(["adidas"]=2 ["nike"]=3 ["puma"]=1 [null]=1)");
  EXPECT_EQ(docs_of(r.groups[0]), (std::vector<std::uint32_t>{1, 6}));
  EXPECT_EQ(docs_of(r.groups[1]), (std::vector<std::uint32_t>{3, 5}));
  // Of equal lowest scores the newest goes: nike at 1, 1, 2 keeps 5 and 0, and its first hit
  // now follows puma's.
  scores[3] = 1.0f;
  const auto again = group_scored_candidates(seg_->all_docs, scores, *seg_, settings(2));
  EXPECT_EQ(keys_of(again), R"(["adidas"]=2 ["puma"]=1 ["nike"]=3 [null]=1)");
  EXPECT_EQ(docs_of(again.groups[2]), (std::vector<std::uint32_t>{5, 0}));
}

TEST_F(GroupingTest, SortedPathAndGroupFound) {
  auto specs = parse_sort_by("price:asc", feature_schema());
  ASSERT_TRUE(specs);
  GroupingInput in;
  in.candidates = &seg_->all_docs;
  // Sort specs take the place of scores: a group's rank and its kept hits both come from price,
  // and the limit applies after that ordering.
  in.specs = *specs;
  auto r = group_hits(in, *seg_, feature_schema(), settings(2));
  // Cheapest first: nike (10), adidas (20), puma (40), null (50).
  EXPECT_EQ(keys_of(r), R"(["nike"]=3 ["adidas"]=2 ["puma"]=1 [null]=1)");
  // nike's prices are 10 for document 3, 30 for 0 and 60 for 5, so the dearest is cut.
  EXPECT_EQ(docs_of(r.groups[0]), (std::vector<std::uint32_t>{3, 0}));

  specs = parse_sort_by("_group_found:desc,price:desc", feature_schema());
  ASSERT_TRUE(specs);
  in.specs = *specs;
  r = group_hits(in, *seg_, feature_schema(), settings(2));
  // The group sizes are compared first: 3, 2, then 1 twice. Price settles that tie, with 50 for
  // the document without a brand before 40 for puma.
  EXPECT_EQ(keys_of(r), R"(["nike"]=3 ["adidas"]=2 [null]=1 ["puma"]=1)");
}

TEST(GroupKeys, FloatsAndCollisionsAreKeyedByValue) {
  auto seg = build_json_segment(feature_schema(), {R"({"id":"a","rating":0.0})",
                                                   R"({"id":"b","rating":-0.0})",
                                                   R"({"id":"c","rating":2.5})"});
  const std::vector<std::uint16_t> fields{5};
  const auto r = group_candidates(seg->all_docs, *seg, GroupSettings{fields, 3, false});
  // 0.0 and -0.0 have different bits but compare equal, so they share one group.
  EXPECT_EQ(keys_of(r), "[0E0]=2 [2.5E0]=1");

  // JSON has no NaN, so this document is filled in by hand. field_ids and values run in parallel:
  // entry 0 of one belongs to entry 0 of the other.
  schema::TypedDocument nan_doc;
  nan_doc.field_ids = {5};
  nan_doc.values = {schema::FieldValue(std::nan(""))};
  const auto key = group_key_values(nan_doc, fields, false);
  ASSERT_TRUE(key);  // non-finite is a null key value, not a missing one
  EXPECT_EQ(boost::json::serialize(*key), "[null]");
  schema::TypedDocument empty_doc;
  // A document without the field has no key when missing values are left out, and has one when
  // they are included.
  EXPECT_FALSE(group_key_hash(empty_doc, fields, false));
  EXPECT_TRUE(group_key_hash(empty_doc, fields, true));
}

TEST(PageGroups, CutsThePage) {
  std::vector<FinishedGroup> groups(15);
  // `found` is set to position + 1, so it identifies a group after the cut.
  for (std::uint64_t i = 0; i < groups.size(); ++i) groups[i].found = i + 1;
  // The arguments are page size, then page number counted from 1. Page 2 of 10 starts at position
  // 10, the group with found 11, and only five groups are left.
  auto page = page_groups(groups, 10, 2);
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page.front().found, 11u);
  EXPECT_TRUE(page_groups(groups, 10, 3).empty());
  // (page - 1) * size does not fit in 64 bits here. A wrapped start could land inside the list, so
  // the result must be an empty page.
  EXPECT_TRUE(page_groups(groups, UINT64_MAX, UINT64_MAX).empty());
  // Page 1 starts at 0 whatever the size, and an end beyond the list is cut to the 15 groups.
  EXPECT_EQ(page_groups(groups, UINT64_MAX, 1).size(), 15u);
}

}  // namespace
}  // namespace halvex::search
