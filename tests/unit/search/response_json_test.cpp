// write_search_response: member order and presence of the compact answer.
#include "search/response_json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "common/json_write.hpp"
#include "search/answer_budget.hpp"
#include "segment_fixture.hpp"

namespace halvex::search {
namespace {

// hits and facet_counts are written as empty arrays when there is nothing in them, while
// found_docs and request_params are left out.
TEST(ResponseJson, EmptyUngroupedAnswer) {
  SearchResponse r;
  r.page = 1;
  r.per_page = 10;
  EXPECT_EQ(write_search_response(std::move(r)),
            R"({"found":0,"out_of":0,"page":1,"per_page":10,"hits":[],"facet_counts":[],)"
            R"("search_time_ms":0,"search_time_us":0,"search_cutoff":false})");
}

TEST(ResponseJson, HitsFacetsAndGroups) {
  SearchHit hit;
  boost::json::object doc;
  doc["b"] = 1;
  doc["a"] = "x\t/";
  // The tab has to be escaped and the slash has to stay as it is. The keys are added as b, a and
  // expected as a, b.
  hit.set_document(doc);
  hit.text_match = 7;
  // JSON has no form for NaN, so the member is written as null instead of being left out.
  hit.vector_distance = std::numeric_limits<float>::quiet_NaN();
  index::FacetCounts facet;
  facet.field_name = "brand";
  // parent holds JSON text, which has to appear in the answer as an object and not as a quoted
  // string.
  facet.counts.push_back({.value = "a", .highlighted = "a", .parent = R"({"a":"p","b":1})",
                           .count = 2});
  facet.total_values = 1;
  SearchResponse r;
  // The grouped kind writes grouped_hits in place of hits, and adds found_docs.
  r.kind = SearchResponse::Kind::Grouped;
  r.found = 1;
  r.found_docs = 1;
  r.grouped_hits.push_back({.group_key = boost::json::array{"a"}, .found = 1, .hits = {hit}});
  r.facet_counts.push_back(facet);
  r.request_params = boost::json::object{{"q", "x"}};
  EXPECT_EQ(write_search_response(std::move(r)),
            R"({"found":1,"out_of":0,"page":0,"found_docs":1,"per_page":0,"grouped_hits":[)"
            R"({"group_key":["a"],"hits":[{"document":{"a":"x\t/","b":1},"text_match":7,)"
            R"("highlights":[],"vector_distance":null}],"found":1}],"facet_counts":[)"
            R"({"field_name":"brand","sampled":false,"counts":[{"parent":{"a":"p","b":1},"value":"a",)"
            R"("highlighted":"a","count":2}],"total_values":1}],"search_time_ms":0,)"
            R"("search_time_us":0,"request_params":{"q":"x"},"search_cutoff":false})");
}

// Built under a deadline, an answer past it is no answer: both encodings fail with the
// search's time-out; before it they give what they give without one.
TEST(ResponseJson, BuildingStopsAtTheQueryDeadline) {
  // Builds an equal answer for each call, because the writers are handed the response as a
  // temporary.
  const auto answer = [] {
    SearchResponse r;
    for (int i = 0; i < 40; ++i) {
      SearchHit hit;
      hit.set_document(boost::json::object{{"id", std::to_string(i)}});
      r.hits.push_back(std::move(hit));
    }
    return r;
  };
  const auto now = std::chrono::steady_clock::now();
  // Both deadlines are derived from one reading of the clock: an hour ahead cannot run out during
  // the test, and a millisecond back has passed before the first call.
  const QueryDeadline later = now + std::chrono::hours(1);
  const QueryDeadline passed = now - std::chrono::milliseconds(1);
  auto text = write_search_response(answer(), later);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, write_search_response(answer()));
  auto value = search_response_to_json(answer(), later);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("hits").as_array().size(), 40u);
  text = write_search_response(answer(), passed);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::RequestTimeout);
  value = search_response_to_json(answer(), passed);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, ErrorKind::RequestTimeout);
}

// A hit built from a segment writes its stored document and its highlight object straight;
// the text must be what the values made from them give.
TEST(ResponseJson, StoredDocumentAndHighlightWriteAsTheirValues) {
  schema::Schema s;
  s.name = "items";
  auto add = [&](std::string name, schema::FieldType type) {
    testing::add_field(s, std::move(name), type);
  };
  add("zeta", schema::FieldType::String);       // 0
  add("Alpha", schema::FieldType::Int32);       // 1
  add("id", schema::FieldType::String);         // 2: replaces the id member
  add("b", schema::FieldType::Float64);         // 3
  add("tags", schema::FieldType::StringArray);  // 4
  add("flag", schema::FieldType::Bool);         // 5
  add("n", schema::FieldType::Int64);           // 6
  add("v", schema::FieldType::FloatArray);      // 7
  add("\xc3\xa9", schema::FieldType::String);   // 8
  add("absent", schema::FieldType::String);     // 9
  s.prepare();

  schema::TypedDocument doc;
  doc.id = "d\"1";
  // field_ids and values run in parallel, and an id is the position in which the field was added
  // above. Id 9 is left out, so the field "absent" has no value in this document.
  doc.field_ids = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The values are picked for forms that two ways of writing could treat differently: a newline
  // and a quote to escape, NaN, a missing element inside a list, and an integer beyond 32 bits.
  doc.values = {std::string("z\n"),
                std::int32_t{-3},
                std::string("own id"),
                std::numeric_limits<double>::quiet_NaN(),
                schema::OptStringList{std::string("a"), std::nullopt, std::string("")},
                true,
                std::int64_t{1} << 40,
                std::vector<float>{0.5f, 2.0f},
                std::string("e")};

  HitHighlight title{.field = "zeta", .snippet = "<mark>z</mark>", .value = "v"};
  title.matched_tokens = boost::json::array{"z"};
  HitHighlight tags{.field = "tags",
                    .snippets = std::vector<std::string>{"<mark>a</mark>"},
                    .values = std::vector<std::string>{"a"},
                    .indices = std::vector<std::uint64_t>{0}};
  tags.matched_tokens = boost::json::array{boost::json::array{"a"}};
  // A second highlight for zeta: the highlight object is keyed by field, so both ways have to
  // settle the repeated name alike.
  HitHighlight again{.field = "zeta", .snippet = "later"};
  again.matched_tokens = boost::json::array{};

  SearchHit direct;
  direct.set_stored_document(doc, s);
  direct.highlights = {title, tags, again};
  direct.follow_highlights();
  // Asking the copy for document() and highlight() turns its stored forms into values, as the two
  // assertions after them confirm. direct is not asked, so the comparisons below set writing
  // straight from storage against writing from values.
  SearchHit made = direct;
  EXPECT_EQ(made.document(), doc.to_json(s));
  EXPECT_EQ(made.highlight(), highlights_to_object(direct.highlights));
  ASSERT_EQ(made.stored_document(), nullptr);
  ASSERT_FALSE(made.highlight_follows_highlights());

  auto answer = [](SearchHit hit) {
    SearchResponse r;
    r.hits.push_back(std::move(hit));
    return r;
  };
  EXPECT_EQ(write_search_response(answer(direct)), write_search_response(answer(made)));
  EXPECT_EQ(write_search_response_pretty(answer(direct)),
            write_search_response_pretty(answer(made)));
  // Nothing to highlight: no highlight member, as with the value.
  SearchHit plain;
  plain.set_stored_document(doc, s);
  plain.follow_highlights();
  EXPECT_EQ(write_search_response(answer(plain)).find("\"highlight\""), std::string::npos);
}

TEST(ResponseJson, ValueEncodingSortsKeysAndWidensFloats) {
  SearchHit hit;
  hit.set_document(boost::json::object{{"b", 1}, {"a", 2}});
  hit.text_match = 3;
  // 0.1 has no exact 32-bit form. Widened to a double it reads 0.10000000149011612, which the
  // value encoding shows, while the compact text gives the shortest form that fits a float, 0.1.
  hit.vector_distance = 0.1f;
  index::FacetCounts facet;
  facet.field_name = "v";
  facet.counts.push_back({.value = "x", .highlighted = "x", .parent = R"({"k":1.5})", .count = 1});
  // These numbers cover the spellings of a double: 1234 keeps a fraction as 1234.0, and 1e-6 and
  // 1e16 are written with exponents, the latter as 1e+16.
  facet.stats = index::FacetStats{.min = 1e-6, .max = 1234, .sum = 1e16, .avg = 1e-6};
  SearchResponse r;
  r.found = 1;
  r.hits.push_back(hit);
  r.facet_counts.push_back(facet);
  auto value = search_response_to_json(r);
  ASSERT_TRUE(value);
  EXPECT_EQ(common::write_json(*value),
            R"({"facet_counts":[{"counts":[{"count":1,"highlighted":"x","parent":{"k":1.5},)"
            R"("value":"x"}],"field_name":"v","sampled":false,"stats":{"avg":1e-6,"max":1234.0,)"
            R"("min":1e-6,"sum":1e+16},"total_values":0}],"found":1,"hits":[{"document":{"a":2,"b":1},)"
            R"("highlights":[],"text_match":3,"vector_distance":0.10000000149011612}],"out_of":0,)"
            R"("page":0,"per_page":0,"search_cutoff":false,"search_time_ms":0,"search_time_us":0})");
  // The compact encoding keeps the table order and the 32-bit form.
  EXPECT_NE(write_search_response(std::move(r)).find(R"("vector_distance":0.1})"), std::string::npos);

  // A parent that is not valid JSON cannot become a value, so the whole encoding fails rather than
  // leaving the member out.
  facet.counts[0].parent = "{broken";
  SearchResponse bad;
  bad.facet_counts.push_back(facet);
  EXPECT_FALSE(search_response_to_json(bad));
}

}  // namespace
}  // namespace halvex::search

namespace halvex::search {
namespace {

// The text alone has the given size, so the written document is a few bytes larger. The sizes used
// below stay well away from the bound for that reason.
SearchHit text_hit(std::size_t bytes) {
  SearchHit hit;
  hit.set_document(boost::json::object{{"t", std::string(bytes, 'x')}});
  return hit;
}

// An answer of `hits` hits of `bytes` bytes each and one facet of `values` values.
SearchResponse sized_answer(std::size_t hits, std::size_t bytes, std::size_t values) {
  SearchResponse r;
  for (std::size_t i = 0; i < hits; ++i) r.hits.push_back(text_hit(bytes));
  // Without values there is no facet at all, so such an answer is measured by its hits alone.
  if (values > 0) {
    index::FacetCounts f;
    f.field_name = "f";
    for (std::size_t i = 0; i < values; ++i) {
      const std::string v = "value-" + std::to_string(i);
      f.counts.push_back({.value = v, .highlighted = v, .parent = std::nullopt, .count = 1});
    }
    r.facet_counts.push_back(std::move(f));
  }
  return r;
}

// Every encoding counts hits and facet values against the budget, lets the first hit's own
// document through whatever its size (not what reference includes added to it), and writes an
// answer that fits exactly as without a budget.
TEST(ResponseJson, AnswerBudgetCountsHitsAndFacetsButTheFirstHit) {
  struct Case {
    const char* what;
    std::size_t hits, bytes, values;
    bool fits;
    std::uint64_t first_included = 0;  // what includes added to the first hit
  };
  // Against a bound of 2000, 40 hits of 100 bytes are too many, and so is a second hit of 5000,
  // while the first one is free. What includes added is always charged: 1500 fits, 2100 does not,
  // and 1500 plus two further hits of 400 makes at least 2300.
  const Case cases[] = {
      {"small", 3, 100, 5, true},
      {"many hits", 40, 100, 0, false},
      {"many facet values", 1, 10, 200, false},
      {"one hit larger than the bound", 1, 5000, 0, true},
      {"two such hits", 2, 5000, 0, false},
      {"a first hit's includes within the bound", 1, 5000, 0, true, 1500},
      {"a first hit's includes past the bound", 1, 100, 0, false, 2100},
      {"a first hit's includes and the other hits past it", 3, 400, 0, false, 1500},
  };
  constexpr std::uint64_t kBound = 2000;
  const auto answer = [](const Case& c) {
    SearchResponse r = sized_answer(c.hits, c.bytes, c.values);
    r.hits.front().included_bytes = c.first_included;
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // A budget keeps what has been counted so far, so each encoding gets a new one. Sharing it
      // would charge the same answer several times.
      AnswerBudget budget(kBound);
      auto text = write_search_response(answer(c), budget);
      ASSERT_EQ(text.has_value(), c.fits);
      if (c.fits) {
        // The answer written under a budget must match the one written without it byte for byte.
        EXPECT_EQ(*text, write_search_response(answer(c)));
      } else {
        EXPECT_EQ(text.error(), answer_too_large(kBound));
      }
    }
    {
      AnswerBudget budget(kBound);
      EXPECT_EQ(write_search_response_pretty(answer(c), budget).has_value(), c.fits);
    }
    {
      AnswerBudget budget(kBound);
      auto value = search_response_to_json(answer(c), &budget);
      ASSERT_EQ(value.has_value(), c.fits);
      if (!c.fits) {
        EXPECT_EQ(value.error(), answer_too_large(kBound));
      }
    }
  }
  // One budget shared by two answers counts them together, and its free hit is given once.
  AnswerBudget shared(kBound);
  EXPECT_TRUE(search_response_to_json(sized_answer(1, 5000, 0), &shared).has_value());
  // The 5000 bytes before were the free hit. These five hits are all charged, a little over 500
  // bytes, and fit.
  EXPECT_TRUE(search_response_to_json(sized_answer(5, 100, 0), &shared).has_value());
  // The same answer that passed at first now fails: the free hit has been used, so its 5000 bytes
  // count against the bound.
  EXPECT_FALSE(search_response_to_json(sized_answer(1, 5000, 0), &shared).has_value());
}

}  // namespace
}  // namespace halvex::search
