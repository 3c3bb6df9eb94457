// Pinned hits: parsing and placement into hit lists and group lists.
#include "search/pinned_hits.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "feature_fixture.hpp"

namespace halvex::search {
namespace {

using testing::build_json_segment;
using testing::feature_schema;

TEST(ParsePinnedHits, Pieces) {
  struct Case {
    const char* text;
    std::vector<PinnedHit> want;
  };
  const Case cases[] = {
      {"a:1,b:3", {{"a", 1}, {"b", 3}}},
      {" a :2 , x:y:2, b: 3", {{"a ", 2}, {"x:y", 2}}},
      {"a:+4,b:0", {{"a", 4}, {"b", 0}}},
      {"a:-1,b:,c,d:+,e:1x,f:18446744073709551616", {}},
      {"g:18446744073709551615", {{"g", 18446744073709551615ULL}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pinned_hits(c.text), c.want) << c.text;
}

SearchHit hit_with_id(const char* id) {
  SearchHit h;
  h.set_document(boost::json::object{{"id", id}});
  h.text_match = 7;
  return h;
}

std::string ids(const std::vector<SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += std::string(h.document().at("id").as_string()) + ",";
  return out;
}

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seg_ = build_json_segment(feature_schema(), {
                                                    R"({"id":"a","brand":"nike"})",
                                                    R"({"id":"b","brand":"puma"})",
                                                    R"({"id":"x:y","brand":"nike"})",
                                                    R"({"id":"gone","brand":"lotto"})",
                                                    R"({"id":"nobrand"})",
                                                });
    deleted_ = Roaring::bitmapOf(2, 1, 3);
    ctx_.segment = seg_.get();
    ctx_.schema = &feature_schema();
    ctx_.deleted = &deleted_;
  }
  std::shared_ptr<index::IndexSegment> seg_;
  Roaring deleted_;
  PinContext ctx_;
};

TEST_F(PinTest, FlatPlacementFollowsListOrder) {
  std::vector<SearchHit> page;
  for (const char* id : {"b", "x", "y", "z", "w"}) page.push_back(hit_with_id(id));
  deleted_ = Roaring();
  const auto pins = parse_pinned_hits("a:1,b:3");
  auto out = pin_hits(page, pins, ctx_, 5);
  EXPECT_EQ(ids(out), "a,x,b,y,z,");
  EXPECT_EQ(out[2].text_match, 0u);  // re-inserted bare
  EXPECT_EQ(out[0].doc, 0u);

  // x:y:2 pins "x:y"; a position past the end appends; 0 means first.
  out = pin_hits({hit_with_id("q")}, parse_pinned_hits("x:y:9,a:0"), ctx_, 10);
  EXPECT_EQ(ids(out), "a,q,x:y,");
}

TEST_F(PinTest, DeletedFilteredAndUnknownIdsAreNotPinned) {
  std::vector<SearchHit> page{hit_with_id("q")};
  EXPECT_EQ(ids(pin_hits(page, parse_pinned_hits("b:1,nope:1,gone:1"), ctx_, 10)), "q,");
  const Roaring filter = Roaring::bitmapOf(2, 1, 2);
  ctx_.filter_set = &filter;
  EXPECT_EQ(ids(pin_hits(page, parse_pinned_hits("a:1"), ctx_, 10)), "a,q,");
  ctx_.filter_curated_hits = true;
  EXPECT_EQ(ids(pin_hits(page, parse_pinned_hits("a:1,x:y:1"), ctx_, 10)), "x:y,q,");

  // The scope set holds whatever filter_curated_hits says.
  ctx_.filter_set = nullptr;
  const Roaring scope = Roaring::bitmapOf(1, 2);
  ctx_.scope_set = &scope;
  for (bool curated : {false, true}) {
    ctx_.filter_curated_hits = curated;
    EXPECT_EQ(ids(pin_hits(page, parse_pinned_hits("a:1,x:y:1"), ctx_, 10)), "x:y,q,");
  }
}

TEST_F(PinTest, GroupsMoveOrAreAdded) {
  auto group = [](const char* key, std::uint64_t found) {
    GroupedHit g;
    g.group_key.emplace_back(key);
    g.found = found;
    g.hits.push_back(hit_with_id("h"));
    return g;
  };
  std::vector<GroupedHit> page{group("adidas", 4), group("puma", 2), group("nike", 3)};
  const std::vector<std::uint16_t> fields{1};
  auto out = pin_groups(page, parse_pinned_hits("x:y:1,nobrand:2"), ctx_, fields, true, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(boost::json::serialize(out[0].group_key), R"(["nike"])");
  EXPECT_EQ(out[0].found, 3u);
  EXPECT_EQ(out[0].hits.size(), 1u);  // the pinned document is not added
  EXPECT_EQ(boost::json::serialize(out[1].group_key), "[null]");
  EXPECT_EQ(out[1].found, 1u);
  EXPECT_EQ(ids(out[1].hits), "nobrand,");
  EXPECT_EQ(boost::json::serialize(out[2].group_key), R"(["adidas"])");
  // Without missing values a keyless document is not pinned.
  out = pin_groups(page, parse_pinned_hits("nobrand:1"), ctx_, fields, false, 3);
  EXPECT_EQ(boost::json::serialize(out[0].group_key), R"(["adidas"])");
}

}  // namespace
}  // namespace halvex::search
