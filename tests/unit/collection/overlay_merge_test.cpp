// Overlay merge into a page of search results.
#include "collection/overlay_merge.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "collection/collection.hpp"
#include "collection/overlay_words.hpp"
#include "collection_fixture.hpp"
#include "filter/parser.hpp"

namespace halvex::collection {
namespace {

using testing::doc;

// Merges overlay writes into hand-built search pages and checks the order, scores and counts of
// the result. Each test writes or deletes in the fixture's collection, takes a snapshot and passes
// its overlay to merge_overlay_into_response with a page standing for the bundle's hits, so the
// test alone decides what the bundle side returned. The last test leaves the merge out and asks
// OverlayWords directly how many query words a text holds.
search::SearchHit base_hit(std::string id) {
  search::SearchHit h;
  h.set_document(boost::json::object{{"id", id}});
  // Far below the 2,000,000 an overlay hit scores in the first test, where c still comes first:
  // bundle hits lead by position, not by score.
  h.text_match = 5;
  return h;
}

struct MergeFixture : ::testing::Test {
  std::shared_ptr<Collection> c = std::make_shared<Collection>(
      testing::prepared(testing::title_schema("m")), std::nullopt);
  void SetUp() override {
    // The three documents are folded at once, so the overlay starts empty and a later write to one
    // of them shadows a copy in the bundle.
    for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "old")));
    c->compact_overlay();
  }
  // The bundle's answer to a search that left out the ids the overlay holds.
  search::SearchResponse page(std::vector<std::string> ids = {"a", "b", "c"}) {
    search::SearchResponse r;
    for (auto& id : ids) r.hits.push_back(base_hit(std::move(id)));
    // Both counts start at the page's size, so whatever a test sees above it was added by the
    // merge. page({}) gives an empty page, unlike page(), which gives a, b and c.
    r.found = r.hits.size();
    r.out_of = r.hits.size();
    return r;
  }
};

TEST_F(MergeFixture, MatchingOverlayDocumentsFollowTheBundleHits) {
  // "new" is found inside Newark and "york" in York, so both query words count: 2 x 1,000,000.
  ASSERT_TRUE(c->overlay_upsert(doc("a", "Newark York")));
  ASSERT_TRUE(c->overlay_upsert(doc("n", "nothing here")));
  // A delete adds nothing to the totals: out_of grows by 2 for the overlay's a and n, found by 1
  // for a alone.
  c->overlay_delete("b");
  search::SearchRequest req;
  req.q = "new york";
  // The weight 2 does not multiply the score; the next test also gets two millions for this text
  // from plain "title".
  req.query_by = {"title:2"};
  auto snap = c->snapshot();
  auto r = merge_overlay_into_response(page({"c"}), *snap.overlay, *c->schema(), req, nullptr);
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].document().at("id").as_string(), "c");
  EXPECT_EQ(r.hits[1].document().at("id").as_string(), "a");
  EXPECT_EQ(r.hits[1].text_match, 2'000'000u);
  EXPECT_EQ(r.found, 1u + 1);
  EXPECT_EQ(r.out_of, 1u + 2);
}

TEST_F(MergeFixture, AWordGivenTwiceScoresOnce) {
  ASSERT_TRUE(c->overlay_upsert(doc("a", "Newark York")));
  ASSERT_TRUE(c->overlay_upsert(doc("n", "new here")));
  auto snap = c->snapshot();
  const auto ranked = [&](std::string q) {
    search::SearchRequest req;
    req.q = std::move(q);
    req.query_by = {"title"};
    std::string out;
    // The range is a member of the temporary response; the loop's reference to it keeps the whole
    // response alive until the loop ends.
    for (const auto& h :
         merge_overlay_into_response(page({}), *snap.overlay, *c->schema(), req, nullptr).hits) {
      // One million per held word, so the division turns 2,000,000 into the word count 2.
      out += std::string(h.document().at("id").as_string()) + "=" +
             std::to_string(h.text_match / 1'000'000) + " ";
    }
    return out;
  };
  EXPECT_EQ(ranked("york new"), "a=2 n=1 ");
  // If each repeat counted, the five words would give a=5 and n=4.
  EXPECT_EQ(ranked("york new new NEW new"), ranked("york new"));
}

TEST_F(MergeFixture, OverlayMatchingStopsAtTheQueryDeadline) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(c->overlay_upsert(doc("o" + std::to_string(i), "river book")));
  }
  search::SearchRequest req;
  req.q = "river";
  req.query_by = {"title"};
  req.per_page = 250;
  auto snap = c->snapshot();
  req.query_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // found counts all 300 matches although per_page is 250.
  EXPECT_EQ(merge_overlay_into_response(page({}), *snap.overlay, *c->schema(), req, nullptr).found,
            300u);
  // Once the deadline has passed, the merge still returns a response without an error, only with
  // no overlay hits in it.
  req.query_deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  const auto stopped =
      merge_overlay_into_response(page({}), *snap.overlay, *c->schema(), req, nullptr);
  EXPECT_EQ(stopped.found, 0u);
  EXPECT_TRUE(stopped.hits.empty());
}

TEST_F(MergeFixture, WildcardFilterAndPageCut) {
  // The last argument is the rank: x with 1 fails rank:>2, y with 5 passes.
  ASSERT_TRUE(c->overlay_upsert(doc("x", "t", 1)));
  ASSERT_TRUE(c->overlay_upsert(doc("y", "t", 5)));
  search::SearchRequest req;
  req.q = "*";
  req.filter_by = "rank:>2";
  req.per_page = 3;
  auto snap = c->snapshot();
  auto filter = filter::parse_filter(*req.filter_by, *c->schema());
  // The outer check is for a parse error, the inner one for an empty filter; hence the double
  // dereference below.
  ASSERT_TRUE(filter && *filter);
  auto r = merge_overlay_into_response(page(), *snap.overlay, *c->schema(), req, &**filter);
  ASSERT_EQ(r.hits.size(), 3u);  // the overlay hit y is counted but cut by per_page
  EXPECT_EQ(r.found, 4u);
  req.per_page = 10;
  // The page's hits carry an id and no rank, yet all three stay: the filter decides only about
  // overlay documents.
  r = merge_overlay_into_response(page(), *snap.overlay, *c->schema(), req, &**filter);
  ASSERT_EQ(r.hits.size(), 4u);
  EXPECT_EQ(r.hits[3].document().at("id").as_string(), "y");
  // A wildcard has no words to score.
  EXPECT_EQ(r.hits[3].text_match, 0u);
}

TEST_F(MergeFixture, GroupedAnswersOnlyLoseShadowedHits) {
  c->overlay_delete("a");
  // z is in the overlay but joins no group.
  ASSERT_TRUE(c->overlay_upsert(doc("z", "t")));
  search::SearchResponse r;
  r.kind = search::SearchResponse::Kind::Grouped;
  r.grouped_hits.resize(2);
  r.grouped_hits[0].hits = {base_hit("a")};
  r.grouped_hits[0].found = 1;
  r.grouped_hits[1].hits = {base_hit("b"), base_hit("c")};
  r.grouped_hits[1].found = 2;
  search::SearchRequest req;
  auto snap = c->snapshot();
  auto out = merge_overlay_into_response(r, *snap.overlay, *c->schema(), req, nullptr);
  // The first group held only the deleted a; left without hits, it is dropped whole.
  ASSERT_EQ(out.grouped_hits.size(), 1u);
  EXPECT_EQ(out.grouped_hits[0].hits.size(), 2u);
}

// The overlay reads `q` as the index does: a term is found in a word whose index term (as the
// field and the document's language read it) or folded form holds it, and forms of one term
// count once.
TEST(OverlayWords, FindsEveryFormOfATermOnce) {
  schema::Schema s = testing::title_schema("w");
  schema::FieldDef code;
  code.name = "code";
  code.type = schema::FieldType::String;
  code.stem = false;
  s.fields.push_back(code);
  const auto schema = testing::prepared(std::move(s));
  const schema::FieldDef& title = schema->fields[0];
  // held is the number of distinct query words found in text when it is read as a value of field.
  struct Case {
    const char* q;
    const char* text;
    const schema::FieldDef* field;
    std::size_t held;
  };
  const Case cases[] = {
      {"cafe", "Café au lait", &title, 1},
      {"CAFÉ", "cafe noir", &title, 1},
      {"café cafe Cafe", "Café", &title, 1},
      {"running", "she runs", &title, 1},
      {"runs running run", "a long run", &title, 1},
      {"happy", "Happiness", &title, 1},
      {"straße", "STRASSE sign", &title, 1},
      {"naïve art", "naive artists", &title, 2},
      {"hob", "The Hobbit", &title, 1},
      {"art", "Startled Hare", &title, 1},
      {"runs", "ran away", &title, 0},
      {"hobit", "The Hobbit", &title, 0},
      // A field without stemming holds its words as written, folded: the stem is inside them.
      {"runs", "running", &code, 1},
      {"café", "CAFÉS", &code, 1},
      {"tea", "coffee", &code, 0},
  };
  search::PhaseDeadline deadline(search::SearchPhase::Overlay, std::nullopt, 64);
  for (const Case& c : cases) {
    search::SearchRequest req;
    req.q = c.q;
    req.query_by = {"title", "code"};
    // Built after q and query_by are set; naming both fields lets either be asked for.
    OverlayWords words(*schema, req);
    EXPECT_EQ(words.count_in(c.text, *c.field, schema::Language::English, deadline), c.held)
        << c.q << " in " << c.text << " (" << c.field->name << ")";
  }
}

}  // namespace
}  // namespace halvex::collection
