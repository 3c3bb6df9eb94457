// Pinned hits: parsing and placement into hit lists and group lists.
#include "search/pinned_hits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  // A piece is trimmed and then split at its last colon, so "x:y:2" pins "x:y". Spaces inside it
  // stay: "a :2" keeps the id "a ", and "b: 3" is dropped because a space is no digit. A piece
  // with no number, a minus sign, trailing letters or a number too large for 64 bits is dropped
  // without affecting the others. Position 0 is kept as it is here and becomes the first place
  // only at placement.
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

TEST(RequestPins, AnIdPinnedOrHiddenTwiceCountsOnceWhereFirstNamed) {
  SearchRequest r;
  r.pinned_hits = "a:3,b:1,a:1,a:3,c:2,b:9";
  EXPECT_EQ(request_pins(r), (std::vector<PinnedHit>{{"a", 3}, {"b", 1}, {"c", 2}}));
  // Once pinned_list is set it is used in place of the text in pinned_hits, and hidden_list
  // replaces hidden_hits in the same way below.
  r.pinned_list = std::vector<PinnedHit>{{"x", 1}, {"x", 2}, {"y", 1}};
  EXPECT_EQ(request_pins(r), (std::vector<PinnedHit>{{"x", 1}, {"y", 1}}));
  r.hidden_hits = "a, b,a,,c ,b";
  EXPECT_EQ(request_hidden_ids(r), (std::vector<std::string_view>{"a", "b", "c"}));
  r.hidden_list = std::vector<std::string>{"z", "z", "q"};
  EXPECT_EQ(request_hidden_ids(r), (std::vector<std::string_view>{"z", "q"}));
}

SearchHit hit_with_id(const char* id) {
  SearchHit h;
  h.set_document(boost::json::object{{"id", id}});
  // The score of 7 marks a ranked hit; a hit that a pin puts back has a text_match of 0 and can be
  // told from it.
  h.text_match = 7;
  return h;
}

std::string ids(const std::vector<SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += std::string(h.document().at("id").as_string()) + ",";
  return out;
}

// The pins resolved in the segment, placed over `ranked` (the whole result).
std::vector<SearchHit> pin_hits(std::vector<SearchHit> ranked, const std::vector<PinnedHit>& pins,
                                const PinContext& ctx, std::uint64_t per_page,
                                std::uint64_t page = 1) {
  // resolved runs parallel to pins: element i belongs to pin i, and a pin that cannot be shown
  // still takes an empty slot, so the others stay aligned.
  std::vector<std::optional<SearchHit>> resolved;
  for (const PinnedHit& p : pins) resolved.push_back(resolve_pinned_hit(p.id, ctx));
  return page_with_pinned_hits(std::move(ranked), pins, resolved, page, per_page);
}

// The model: every pin inserted into the whole list, one after another, then the page cut.
std::vector<std::string> model_page(std::vector<std::string> ranked,
                                    const std::vector<PinnedHit>& pins, std::uint64_t page,
                                    std::uint64_t per_page) {
  std::vector<PinnedHit> placed;
  for (const PinnedHit& p : pins) {
    if (std::ranges::none_of(placed, [&](const PinnedHit& q) { return q.id == p.id; })) {
      placed.push_back(p);
    }
  }
  // Inserting from low to high positions leaves the pins at lower positions where they are. At
  // equal positions list order is kept, and each later pin goes in front of the earlier one:
  // p:1,q:1 ends as q, p. Position 0 counts as 1.
  std::ranges::stable_sort(placed, [](const PinnedHit& a, const PinnedHit& b) {
    return std::max<std::uint64_t>(a.position, 1) < std::max<std::uint64_t>(b.position, 1);
  });
  // Pinned ids leave the ranked list before the first insert; otherwise they would show twice and
  // shift the places counted after them.
  std::erase_if(ranked, [&](const std::string& id) {
    return std::ranges::any_of(placed, [&](const PinnedHit& p) { return p.id == id; });
  });
  for (const PinnedHit& p : placed) {
    // A position past the end appends: position 9 in a list of two gives min(2, 8) = 2, the end of
    // the list.
    const std::size_t at =
        std::min<std::size_t>(ranked.size(), std::max<std::uint64_t>(p.position, 1) - 1);
    ranked.insert(ranked.begin() + static_cast<std::ptrdiff_t>(at), p.id);
  }
  std::vector<std::string> out;
  // Pages count from 1, so page 3 with two a page starts at index 4. Page 0 would wrap round in
  // the unsigned subtraction.
  for (std::size_t i = (page - 1) * per_page; i < ranked.size() && out.size() < per_page; ++i) {
    out.push_back(ranked[i]);
  }
  return out;
}

TEST(PinnedPages, MatchTheWholeListModelOnEveryPageAndFromAnyLongEnoughPrefix) {
  // The seed is fixed, so a failing round fails again on the next run.
  std::uint32_t seed = 0x9e3779b9u;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of a generator of this kind repeat after short periods, so the lowest eight are
    // dropped before the remainder is taken.
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t total = next(12);
    std::vector<std::string> all;
    for (std::size_t i = 0; i < total; ++i) all.push_back("r" + std::to_string(i));
    // Pins name ranked documents and others, repeat ids and positions, and reach past the end.
    std::vector<PinnedHit> pins;
    for (std::uint32_t k = next(5); k > 0; --k) {
      // The test on total keeps next from being called with 0, which would be a remainder by zero.
      const std::string id =
          next(2) == 0 && total > 0 ? all[next(total)] : "p" + std::to_string(next(4));
      pins.push_back({id, next(16)});
    }
    const std::uint64_t per_page = 1 + next(4);
    // There are at most 11 ranked hits and 4 pins, so with four a page, pages 5 to 7 are empty.
    for (std::uint64_t page = 1; page <= 7; ++page) {
      const auto want = model_page(all, pins, page, per_page);
      // The whole list, or a prefix reaching page x per_page + pins.
      for (const std::size_t reach : {total, std::min(total, page * per_page + pins.size())}) {
        std::vector<SearchHit> ranked;
        for (std::size_t i = 0; i < reach; ++i) ranked.push_back(hit_with_id(all[i].c_str()));
        std::vector<std::optional<SearchHit>> resolved;
        // Every pin resolves here, repeated ids included, so the placement has to drop the repeats
        // itself, as the model does.
        for (const PinnedHit& p : pins) resolved.push_back(hit_with_id(p.id.c_str()));
        const auto got = page_with_pinned_hits(std::move(ranked), pins, resolved, page, per_page);
        std::vector<std::string> got_ids;
        for (const SearchHit& h : got) got_ids.emplace_back(h.document().at("id").as_string());
        EXPECT_EQ(got_ids, want) << "page " << page << " per_page " << per_page << " reach "
                                 << reach;
      }
    }
  }
}

TEST(PinnedPages, APinnedDocumentShowsOnceAndPagesPastTheEndAreEmpty) {
  std::vector<SearchHit> ranked;
  for (int i = 0; i < 10; ++i) ranked.push_back(hit_with_id(("d" + std::to_string(i)).c_str()));
  const auto pins = parse_pinned_hits("d7:2");
  // d7 leaves its place between d6 and d8 and shows second, so the total stays at ten: three full
  // pages and one with a single hit.
  const char* want[] = {"d0,d7,d1,", "d2,d3,d4,", "d5,d6,d8,", "d9,", "", ""};
  for (std::uint64_t page = 1; page <= 6; ++page) {
    std::vector<std::optional<SearchHit>> resolved{hit_with_id("d7")};
    EXPECT_EQ(ids(page_with_pinned_hits(ranked, pins, resolved, page, 3)), want[page - 1]) << page;
  }
}

// ctx_ holds plain pointers to the segment and to deleted_, both owned by the fixture. A test may
// therefore assign a new bitmap to deleted_, or point ctx_ at a local set, and the next resolve
// sees it.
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
    // The first argument of bitmapOf is the number of values that follow, so this marks documents
    // 1 and 3, which are b and gone in the order added above.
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
  // b is deleted in the fixture and could not be pinned; clearing the bitmap makes it available.
  deleted_ = Roaring();
  const auto pins = parse_pinned_hits("a:1,b:3");
  auto out = pin_hits(page, pins, ctx_, 5);
  // b first leaves the ranked list, giving x,y,z,w. Then a goes to place 1 and b to place 3,
  // giving a,x,b,y,z,w, and the page of five cuts w off.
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
  // The filter holds documents 1 and 2, so a (document 0) lies outside it. The pin for a is still
  // placed until filter_curated_hits is set.
  const Roaring filter = Roaring::bitmapOf(2, 1, 2);
  ctx_.filter_set = &filter;
  EXPECT_EQ(ids(pin_hits(page, parse_pinned_hits("a:1"), ctx_, 10)), "a,q,");
  ctx_.filter_curated_hits = true;
  EXPECT_EQ(ids(pin_hits(page, parse_pinned_hits("a:1,x:y:1"), ctx_, 10)), "x:y,q,");

  // The scope set holds whatever filter_curated_hits says.
  ctx_.filter_set = nullptr;
  // One value follows the count: the scope holds document 2 alone, which is x:y.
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
    // found may exceed the hits a group carries; here each group holds one hit whatever its count.
    g.hits.push_back(hit_with_id("h"));
    return g;
  };
  std::vector<GroupedHit> page{group("adidas", 4), group("puma", 2), group("nike", 3)};
  // Groups are keyed by the field at position 1, whose values in the segment are the brands.
  const std::vector<std::uint16_t> fields{1};
  const auto pin_groups = [&](std::vector<GroupedHit> groups, const std::vector<PinnedHit>& pins,
                              bool missing_values, std::uint64_t per_page,
                              std::uint64_t page_number = 1) {
    std::vector<std::optional<ResolvedPinnedGroup>> resolved;
    for (const PinnedHit& p : pins) {
      resolved.push_back(resolve_pinned_group(p.id, ctx_, fields, missing_values));
    }
    return page_with_pinned_groups(std::move(groups), pinned_groups(pins, resolved), page_number,
                                   per_page, 3);
  };
  // x:y has the brand nike, so the existing nike group moves to the front with its own count and
  // hit. nobrand has no group on the list, so a new one with a null key is made for it. adidas
  // comes third and puma falls off the page of three.
  auto out = pin_groups(page, parse_pinned_hits("x:y:1,nobrand:2"), true, 3).groups;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(boost::json::serialize(out[0].group_key), R"(["nike"])");
  EXPECT_EQ(out[0].found, 3u);
  EXPECT_EQ(out[0].hits.size(), 1u);  // the pinned document is not added
  EXPECT_EQ(boost::json::serialize(out[1].group_key), "[null]");
  EXPECT_EQ(out[1].found, 1u);
  EXPECT_EQ(ids(out[1].hits), "nobrand,");
  EXPECT_EQ(boost::json::serialize(out[2].group_key), R"(["adidas"])");
  // Without missing values a keyless document is not pinned.
  out = pin_groups(page, parse_pinned_hits("nobrand:1"), false, 3).groups;
  EXPECT_EQ(boost::json::serialize(out[0].group_key), R"(["adidas"])");

  // Over pages: the moved group shows once, where its pin puts it; the groups before a page
  // count what they hold (a pinned document's own group 1).
  const auto keys = [](const std::vector<GroupedHit>& groups) {
    std::string text;
    for (const GroupedHit& g : groups) text += boost::json::serialize(g.group_key);
    return text;
  };
  const auto pins = parse_pinned_hits("x:y:3,nobrand:1");
  // The whole order is null, adidas, nike, puma: nobrand goes to place 1, and nike leaves the end
  // of the list for place 3. Two groups a page leave the third page empty.
  auto first = pin_groups(page, pins, true, 2, 1);
  auto second = pin_groups(page, pins, true, 2, 2);
  auto third = pin_groups(page, pins, true, 2, 3);
  EXPECT_EQ(keys(first.groups), R"([null]["adidas"])");
  EXPECT_EQ(keys(second.groups), R"(["nike"]["puma"])");
  EXPECT_EQ(keys(third.groups), "");
  // adidas found 4 documents but counts as 3, the limit passed as the last argument of
  // page_with_pinned_groups.
  EXPECT_EQ(second.hits_before, 1u + 3u);  // the bare group, adidas at its group_limit
}

}  // namespace
}  // namespace halvex::search
