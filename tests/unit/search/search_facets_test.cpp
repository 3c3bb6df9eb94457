// The facet phase of a search: parameters, sampling, facet query and parents.
#include "search/search_facets.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "feature_fixture.hpp"
#include "search/document_facets.hpp"
#include "search/facet_by.hpp"
#include "search/search_request.hpp"

namespace halvex::search {
namespace {

using testing::build_json_segment;
using testing::feature_schema;

// Runs the facet phase over small segments built from JSON and checks which documents are counted,
// which values and parents come back, and when counting stops. A facet_by text is parsed against
// the schema first, and the resulting fields then go with the request and a candidate bitmap into
// the counting call. Sampling thins the candidates before counting, so sampled counts are those of
// the thinned set. The later tests give the same fields and candidates to a second path that
// counts loose documents, which has to return what the segment path returns.
TEST(FacetSample, PercentThresholdAndStep) {
  Roaring cands;
  cands.addRange(0, 10000);
  // The step is 100 / 25 = 4, so documents 0, 4, 8 and so on are taken, 2500 of the 10000.
  auto s = facet_sample(cands, effective_sample_percent(25), 1000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cardinality(), 2500u);
  EXPECT_TRUE(s->contains(0) && s->contains(4) && !s->contains(1));
  EXPECT_FALSE(facet_sample(cands, 25, 10000));  // not above the threshold
  EXPECT_FALSE(facet_sample(cands, effective_sample_percent(std::nullopt), 0));
  // 100 / 60 in whole numbers is 1, which skips no document. The result is still set, so callers
  // can mark the counts as sampled.
  s = facet_sample(cands, 60, 0);  // step 1: all counted, still a sample
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cardinality(), 10000u);
  EXPECT_EQ(effective_sample_percent(0), 1u);
  EXPECT_EQ(effective_sample_percent(500), 100u);
  // Zero percent is raised to 1, giving a step of 100 and 100 documents, and never a division by
  // zero.
  EXPECT_EQ(facet_sample(cands, effective_sample_percent(0), 0)->cardinality(), 100u);
}

TEST(SearchFacets, SampledCountsAreMarkedAndNotScaled) {
  std::vector<std::string> docs;
  for (int i = 0; i < 10000; ++i) {
    // Brands alternate with the document number: even ones are Nike, odd ones Puma.
    docs.push_back(R"({"id":")" + std::to_string(i) + R"(","brand":")" +
                   (i % 2 == 0 ? "Nike" : "Puma") + R"(","price":)" + std::to_string(i) + "}");
  }
  auto seg = build_json_segment(feature_schema(), docs);
  auto fb = parse_facet_by("brand, category, price", feature_schema());
  ASSERT_TRUE(fb);
  SearchRequest req;
  req.facet_sample_percent = 25;
  req.facet_sample_threshold = 1000;
  // The blank after the colon is ignored and the prefix matches without regard to case. It narrows
  // only brand, so price is still counted.
  req.facet_query = "brand: nik";
  auto counts = compute_search_facets(req, fb->fields, seg->all_docs, *seg, feature_schema());
  // No document has a category, and such a field may be left out of the result, so price is looked
  // for at the back.
  ASSERT_GE(counts.size(), 2u);
  EXPECT_EQ(counts[0].field_name, "brand");
  EXPECT_TRUE(counts[0].sampled);
  ASSERT_EQ(counts[0].counts.size(), 1u);  // step 4 from 0 only meets even documents
  // The count is what the sample holds, not multiplied by 4 to estimate the whole.
  EXPECT_EQ(counts[0].counts[0].count, 2500u);
  EXPECT_EQ(counts[0].counts[0].highlighted, "<mark>Nik</mark>e");
  EXPECT_EQ(counts.back().field_name, "price");
  EXPECT_TRUE(counts.back().sampled);

  // The threshold is above the 10000 candidates, so every document is counted and each brand has
  // 5000.
  req.facet_sample_threshold = 20000;  // nothing sampled, two fields counted in order
  req.facet_query = "brand";           // no ':' is ignored
  auto fb2 = parse_facet_by("price,brand", feature_schema());
  counts = compute_search_facets(req, fb2->fields, seg->all_docs, *seg, feature_schema());
  ASSERT_EQ(counts.size(), 2u);
  // Results follow the order of facet_by, not that of the schema.
  EXPECT_EQ(counts[0].field_name, "price");
  EXPECT_FALSE(counts[1].sampled);
  EXPECT_EQ(counts[1].counts.size(), 2u);
  EXPECT_EQ(counts[1].counts[0].count, 5000u);
}

TEST(SearchFacets, FacetByMessages) {
  auto r = parse_facet_by("colour", feature_schema());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Field `colour` does not have faceting enabled.");
  // One bad name fails the whole list, although brand before it is valid.
  r = parse_facet_by("brand,x", feature_schema());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Facet field `x` not found in schema.");
}

TEST(SearchFacets, ParentsOfNestedValues) {
  schema::Schema s;
  s.name = "nested";
  s.enable_nested_fields = true;
  // The object and its nested field are both declared. The plain color field holds the same value,
  // so only the dotted name explains the difference in parents.
  for (const char* name : {"variants", "variants.color", "color"}) {
    schema::FieldDef f;
    f.name = name;
    // Wrapped in a string_view because comparing the bare pointers would compare addresses, not
    // text.
    f.type = std::string_view(name) == "variants" ? schema::FieldType::Object
                                                  : schema::FieldType::String;
    f.facet = true;
    f.optional = true;
    s.fields.push_back(std::move(f));
  }
  // Called once all fields are in place and before the schema is used.
  s.prepare();
  auto seg = build_json_segment(s, {R"({"id":"1","variants":{"color":"red","size":1},"color":"red"})",
                                    R"({"id":"2","variants":{"color":"red","size":2},"color":"red"})"});
  SearchRequest req;
  req.facet_return_parent = "variants.color, color";
  auto fb = parse_facet_by("variants.color,color", s);
  ASSERT_TRUE(fb);
  auto counts = compute_search_facets(req, fb->fields, seg->all_docs, *seg, s);
  ASSERT_EQ(counts.size(), 2u);
  // Both documents have red, so they share one value. Their sizes differ, and the checks below
  // look only at the color, whichever document supplied the parent.
  ASSERT_EQ(counts[0].counts.size(), 1u);
  ASSERT_TRUE(counts[0].counts[0].parent);
  EXPECT_NE(counts[0].counts[0].parent->find(R"("color":"red")"), std::string::npos);
  EXPECT_EQ(counts[0].counts[0].parent->front(), '{');
  EXPECT_FALSE(counts[1].counts[0].parent);  // no '.' in the name
}

// Past the request's deadline the facet phase counts nothing more, on the calling thread, on
// the pool and over documents outside a segment.
TEST(SearchFacets, StopAtTheQueryDeadline) {
  std::vector<std::string> docs;
  for (int i = 0; i < 200; ++i) {
    docs.push_back(R"({"id":")" + std::to_string(i) + R"(","brand":"b)" + std::to_string(i % 7) +
                   R"(","category":"c)" + std::to_string(i % 3) + R"(","price":)" +
                   std::to_string(i) + "}");
  }
  auto seg = build_json_segment(feature_schema(), docs);
  std::vector<schema::TypedDocument> typed;
  for (std::uint32_t i = 0; i < seg->doc_count(); ++i) typed.push_back(*seg->docs.get_document(i));
  std::vector<const schema::TypedDocument*> ptrs;
  // The pointers are taken after the vector is full, since growth would move the documents.
  // Position i here is document i of the segment, which is how the candidate bitmap finds them.
  for (const auto& d : typed) ptrs.push_back(&d);
  const auto now = std::chrono::steady_clock::now();
  for (const char* text : {"brand", "brand,category,price"}) {
    auto fb = parse_facet_by(text, feature_schema());
    ASSERT_TRUE(fb);
    SearchRequest req;
    // The same call must first give counts with an hour to spare. Otherwise the empty result below
    // could have another cause.
    req.query_deadline = now + std::chrono::hours(1);
    EXPECT_FALSE(
        compute_search_facets(req, fb->fields, seg->all_docs, *seg, feature_schema()).empty())
        << text;
    EXPECT_FALSE(
        compute_document_facets(req, fb->fields, ptrs, seg->all_docs, feature_schema()).empty())
        << text;
    // A deadline already passed gives an empty result, not the fields counted so far.
    req.query_deadline = now - std::chrono::milliseconds(1);
    EXPECT_TRUE(
        compute_search_facets(req, fb->fields, seg->all_docs, *seg, feature_schema()).empty())
        << text;
    EXPECT_TRUE(
        compute_document_facets(req, fb->fields, ptrs, seg->all_docs, feature_schema()).empty())
        << text;
  }
}

// Documents outside any segment are counted as a segment of the same documents counts them.
TEST(DocumentFacets, CountAsASegmentOfTheSameDocuments) {
  schema::Schema s;
  s.name = "mixed";
  s.enable_nested_fields = true;
  const std::pair<const char*, schema::FieldType::Code> defs[] = {
      {"g", schema::FieldType::String},        {"tags", schema::FieldType::StringArray},
      {"n", schema::FieldType::Int32},         {"big", schema::FieldType::Int64},
      {"p", schema::FieldType::Float64},       {"ok", schema::FieldType::Bool},
      {"attrs", schema::FieldType::Object},    {"attrs.color", schema::FieldType::String},
      {"none", schema::FieldType::String}};
  for (const auto& [name, code] : defs) {
    schema::FieldDef f;
    f.name = name;
    f.type = code;
    f.facet = true;
    f.optional = true;
    s.fields.push_back(std::move(f));
  }
  s.prepare();
  // A fixed start value repeats the same sequence, so a failure can be reproduced. The high bits
  // are used because the low bits of such a generator repeat after short periods.
  std::uint64_t state = 7;
  auto next = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  const char* values[] = {"apple", "Apricot", "berry", "Bean", "cherry"};
  std::vector<std::string> docs;
  for (int i = 0; i < 300; ++i) {
    std::string d = R"({"id":"d)" + std::to_string(i) + "\"";
    if (next(5) != 0) d += std::string(R"(,"g":")") + values[next(5)] + "\"";
    if (next(4) != 0) {
      d += R"(,"tags":[)";
      // From 0 to 3 tags, so a present but empty array occurs as well as a missing one.
      const std::uint64_t k = next(4);
      for (std::uint64_t j = 0; j < k; ++j) {
        d += std::string(j ? "," : "") + "\"" + values[next(5)] + "\"";  // repeats too
      }
      d += "]";
    }
    // The cast comes before the subtraction, which in unsigned arithmetic would wrap below zero.
    // Values run from -500 to 499.
    if (next(6) != 0) d += R"(,"n":)" + std::to_string(static_cast<int>(next(1000)) - 500);
    // The generator gives at most 31 bits, so the three added zeros are what carry values past the
    // 32-bit range, up to about 2.1e12.
    if (next(6) != 0) d += R"(,"big":)" + std::to_string(next(1ULL << 40)) + "000";
    if (next(6) != 0) d += R"(,"p":)" + std::to_string(next(100000)) + ".1e" + std::to_string(next(30));
    d += std::string(R"(,"ok":)") + (next(2) ? "true" : "false");
    if (next(3) != 0) {
      // Every size is different, so equal parents mean that both paths took them from the same
      // document.
      d += std::string(R"(,"attrs":{"color":")") + values[next(5)] + R"(","size":)" +
           std::to_string(i) + "}";
    }
    docs.push_back(d + "}");
  }
  auto seg = build_json_segment(s, docs);
  std::vector<schema::TypedDocument> typed;
  for (std::uint32_t i = 0; i < seg->doc_count(); ++i) typed.push_back(*seg->docs.get_document(i));
  std::vector<const schema::TypedDocument*> ptrs;
  for (const auto& d : typed) ptrs.push_back(&d);
  // g is listed twice and none is in no document. Of the nine names, g, tags, n, big, p and
  // attrs.color give the six results expected below.
  auto fb = parse_facet_by("g,tags,n,big,p,ok,attrs.color,none,g", s);
  ASSERT_TRUE(fb);

  // A third goes to the value bitmaps, a fifth to the dictionary codes of the columns.
  Roaring every_third, every_fifth;
  // These sets hold 100 and 60 documents, against 300 for the whole segment.
  for (std::uint32_t i = 0; i < 300; i += 3) every_third.add(i);
  for (std::uint32_t i = 1; i < 300; i += 5) every_fifth.add(i);
  std::vector<SearchRequest> requests(6);
  // Matches both "apple" and "Apricot", so the highlight and the case rule are compared too.
  requests[1].facet_query = "g: ap";
  requests[2].facet_query = "tags:B";
  requests[2].max_facet_values = 1;
  requests[3].facet_return_parent = "attrs.color,g";
  requests[4].facet_sample_percent = 30;
  // Lower than the smallest candidate set of 60, so this request samples all three sets, with a
  // step of 100 / 30 = 3.
  requests[4].facet_sample_threshold = 10;
  requests[5].facet_sample_percent = 50;
  requests[5].facet_return_parent = "attrs.color";
  for (SearchRequest& r : requests) r.uncut_facet_values = true;
  for (const Roaring* cands : {&seg->all_docs, &every_third, &every_fifth}) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      std::optional<FacetSamplePlace> place;
      // Both paths receive the same place, so they have to pick the same sample from it.
      if (i == 5) place = FacetSamplePlace{7, 1000};
      const auto want = compute_search_facets(requests[i], fb->fields, *cands, *seg, s, place);
      const auto got = compute_document_facets(requests[i], fb->fields, ptrs, *cands, s, place);
      EXPECT_EQ(got, want) << "request " << i << ", " << cands->cardinality() << " candidates";
      // g counts once; bool and the field no document holds give none.
      EXPECT_EQ(want.size(), 6u);
    }
  }
}

}  // namespace
}  // namespace halvex::search
