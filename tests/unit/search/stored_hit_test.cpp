// Hits that keep their segment and read the document in place must answer exactly as hits
// holding a copy of the document.
#include <gtest/gtest.h>

#include <memory>

#include <boost/json.hpp>

#include "search/highlight.hpp"
#include "search/response_json.hpp"
#include "segment_fixture.hpp"

namespace halvex::search {
namespace {

// Field ids follow the order of the add calls: title 0, Count 1, tags 2, and so on to the
// non-ASCII name at 9. The highlight test lists fields by these numbers, so a new field belongs at
// the end.
schema::Schema every_kind_schema() {
  schema::Schema s;
  s.name = "items";
  auto add = [&](std::string name, schema::FieldType type) {
    testing::add_field(s, std::move(name), type);
  };
  add("title", schema::FieldType::String);
  add("Count", schema::FieldType::Int32);
  add("tags", schema::FieldType::StringArray);
  add("price", schema::FieldType::Float64);
  add("big", schema::FieldType::Int64);
  add("on", schema::FieldType::Bool);
  add("sizes", schema::FieldType::Int32Array);
  add("weights", schema::FieldType::FloatArray);
  add("where", schema::FieldType::GeoPoint);
  add("\xc3\xa9t\xc3\xa9", schema::FieldType::String);
  // Field 0 is title. The flag is set before prepare() runs on the finished field list.
  s.fields[0].stem = true;
  s.prepare();
  return s;
}

// The first document fills all the fields and carries what is awkward to write back: quotes and a
// newline in strings, null and empty array elements, an integer beyond 32 bits and a non-ASCII
// key. The others cover absent fields, empty arrays, zero and false, and an empty title.
std::vector<boost::json::value> every_kind_docs() {
  return {
      boost::json::parse(R"({"id":"a\"1","title":"Running shoes\n\"fast\"","Count":-3,)"
                         R"("tags":["run","",null,"shoe"],"price":2.5,"big":1099511627776,)"
                         R"("on":true,"sizes":[1,2],"weights":[0.5,2],"where":[48.1,11.5],)"
                         R"("\u00e9t\u00e9":"\u00e9t\u00e9 shoe"})"),
      boost::json::parse(R"({"id":"b","title":"a hat"})"),
      boost::json::parse(R"({"id":"c","tags":[],"price":0,"on":false,"sizes":[]})"),
      boost::json::parse(R"({"id":"d","title":"","tags":["shoe rack"],"Count":7})"),
  };
}

// Takes the hit by value, so a caller that passes a named hit writes a copy and can go on using
// its own.
std::string written(SearchHit hit) {
  SearchResponse r;
  r.hits.push_back(std::move(hit));
  return write_search_response(std::move(r));
}

TEST(StoredHit, DocumentAndHighlightsReadInPlaceMatchTheCopy) {
  const schema::Schema s = every_kind_schema();
  auto owner = std::make_shared<const index::IndexSegment>(testing::build(s, every_kind_docs()));
  const index::DocStore& store = owner->docs;
  const QueryTermSet terms = {"shoe", "run", "hat", "\xc3\xa9t\xc3\xa9"};
  // title, tags, the non-ASCII field and Count: out of id order and with a number field among
  // them, so both highlighters must treat order and type alike.
  const std::vector<std::uint16_t> fields = {0, 2, 9, 1};
  const HighlightOptions options;
  for (std::uint32_t doc = 0; doc < store.doc_count; ++doc) {
    SCOPED_TRACE(doc);
    const auto typed = store.get_document(doc);
    // Fatal, because the typed copy is the reference for all the comparisons below.
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(highlight_stored(store, doc, s, terms, fields, options),
              highlight_document(*typed, s, terms, fields, options));

    SearchHit copied;
    copied.set_stored_document(*typed, s);
    SearchHit in_place;
    in_place.set_stored_segment(owner, doc, s);
    // Written before document() is called, while the hit still reads from the segment; after that
    // call it would no longer test the in-place path.
    EXPECT_EQ(written(in_place), written(copied));
    EXPECT_EQ(in_place.document(), typed->to_json(s));
    // Asking for the document made the hit take its own copy and let go of the segment.
    EXPECT_EQ(in_place.stored_segment(), nullptr);
  }
}

TEST(StoredHit, KeepsItsSegmentUntilWritten) {
  const schema::Schema s = every_kind_schema();
  auto owner = std::make_shared<const index::IndexSegment>(testing::build(s, every_kind_docs()));
  // Computed first, because the owner is moved away further down. The lambda's hit holds a copy of
  // document 1 and does not keep the segment alive.
  const std::string expected = written([&] {
    SearchHit h;
    h.set_stored_document(*owner->docs.get_document(1), s);
    return h;
  }());
  // A weak pointer sees whether the segment lives without keeping it alive.
  const std::weak_ptr<const index::IndexSegment> watch = owner;
  // Held in an optional so that the hit can be destroyed in the middle of the test.
  std::optional<SearchHit> hit(std::in_place);
  // The only shared owner moves into the hit, so from here the segment lives exactly as long as
  // the hit holds it.
  hit->set_stored_segment(std::move(owner), 1, s);
  EXPECT_FALSE(watch.expired());
  // This writes a copy of the hit; the copy's share is gone when the call returns, and the
  // original still holds its own until the reset.
  EXPECT_EQ(written(*hit), expected);
  hit.reset();
  EXPECT_TRUE(watch.expired());
}

// A search over a segment owned by a shared pointer builds hits that read it in place; the
// answer is the one a segment without an owner gives.
TEST(StoredHit, SearchAnswersAlikeWithAndWithoutAnOwner) {
  const schema::Schema s = every_kind_schema();
  // A plain local object that no shared pointer owns. Both segments are built from the same
  // documents, so any difference in the answers comes from how the hits read them.
  const index::IndexSegment plain = testing::build(s, every_kind_docs());
  auto owner = std::make_shared<const index::IndexSegment>(testing::build(s, every_kind_docs()));
  for (const char* q : {"shoe", "run", "hat", "*", "shoes rack"}) {
    SCOPED_TRACE(q);
    SearchRequest r = testing::request(q, {"title", "tags", "\xc3\xa9t\xc3\xa9"});
    auto a = testing::run(plain, s, r);
    auto b = testing::run(*owner, s, r);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Two empty answers would compare equal and prove nothing. The next check makes sure that the
    // in-place path was really taken.
    ASSERT_FALSE(b->hits.empty());
    EXPECT_NE(b->hits[0].stored_segment(), nullptr);
    // Timings differ from run to run and would spoil the comparison of the written text.
    a->search_time_ms = b->search_time_ms = 0;
    a->search_time_us = b->search_time_us = 0;
    EXPECT_EQ(write_search_response(std::move(*b)), write_search_response(std::move(*a)));
  }
}

}  // namespace
}  // namespace halvex::search
