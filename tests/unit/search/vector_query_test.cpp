// vector_query parsing, hybrid score fusion and the vector search of one segment.
#include "search/vector_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/log_capture.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/vector_search.hpp"
#include "segment_fixture.hpp"

namespace halvex::search {
namespace {

// Field ids are title 0, embedding 1, plain 2 and tag 3. Only embedding has a dimension, which
// makes it a vector field; plain is the same type without one, for the refusal that tells them
// apart. All fields are optional, so the segment test can leave out plain and, for one document,
// the vector.
schema::Schema vector_schema(schema::VecDist dist = schema::VecDist::L2) {
  schema::Schema s;
  s.name = "vecs";
  auto add = [&](std::string name, schema::FieldType type, std::optional<std::uint16_t> dim = {}) {
    schema::FieldDef f;
    f.name = std::move(name);
    f.type = type;
    f.optional = true;
    f.num_dim = dim;
    f.facet = f.name == "tag";
    // The distance is set only where there is a dimension.
    if (dim) f.vec_dist = dist;
    s.fields.push_back(std::move(f));
  };
  add("title", schema::FieldType::String);
  add("embedding", schema::FieldType::FloatArray, 3);
  add("plain", schema::FieldType::FloatArray);
  add("tag", schema::FieldType::String);
  s.prepare();
  return s;
}

TEST(VectorQuery, ParseMessages) {
  const schema::Schema s = vector_schema();
  // The field is settled before the vector: unknown name, wrong type and missing num_dim are each
  // reported first. Blanks around the name are trimmed. A trailing comma or an empty `[]` leaves
  // an empty number, which is refused, as is hexadecimal. The number of values is compared with
  // the dimension only when they have all been read.
  const std::pair<const char*, const char*> cases[] = {
      {"embedding", "Invalid vector_query format. Expected `field_name:([v1, v2, ...], k:N)`"},
      {" nope :([1])", "Vector field `nope` not found in schema."},
      {"title:([0.1])", "Field `title` is not a vector (float[]) field."},
      {"plain:([0.1])",
       "Field `plain` is a float[] without num_dim — not a vector field. Set num_dim to use "
       "vector search."},
      {"embedding:(k: 3)", "Expected vector array `[...]` or `id:DOC_ID` in vector_query."},
      {"embedding:([1, 2, 3, k:3)", "Expected closing `]` in vector_query."},
      {"embedding:([])", "Invalid float in vector_query: ``"},
      {"embedding:([1, 2,])", "Invalid float in vector_query: ``"},
      {"embedding:([1, x, 3])", "Invalid float in vector_query: `x`"},
      {"embedding:([1, 0x10, 3])", "Invalid float in vector_query: `0x10`"},
      {"embedding:([0.1, 0.2])",
       "Vector dimension mismatch: field `embedding` expects 3 dimensions, got 2."},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_vector_query(text, s);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(VectorQuery, ParseValuesAndParameters) {
  const schema::Schema s = vector_schema();
  // Values out of range are clamped, not refused: k 5000 becomes 1000 and alpha 7 becomes 1.
  // Infinity and a leading plus sign are accepted.
  auto r = parse_vector_query(
      "embedding:([1, -2.5e1, +inf], k: 5000, distance_threshold: 0.5, alpha: 7, ef:+20, "
      "flat_search_cutoff: 5 ))",
      s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->field_id, 1);
  EXPECT_EQ(r->vector, (std::vector<float>{1, -25, INFINITY}));
  EXPECT_EQ(r->k, 1000u);
  EXPECT_EQ(r->distance_threshold, 0.5f);
  EXPECT_EQ(r->alpha, 1.0f);
  EXPECT_EQ(r->ef, 20u);
  EXPECT_FALSE(r->flat_search_cutoff);  // "5 " keeps its blank after the `)` removal

  // The lower ends: k 0 becomes 1 and alpha -1 becomes 0, but a negative ef is dropped and stays
  // unset.
  r = parse_vector_query("embedding:([nan, NaN, Infinity], k:0, ef:-3, alpha:-1)", s);
  ASSERT_TRUE(r);
  // NaN is not equal to itself, so it cannot be compared as the vector above was.
  EXPECT_TRUE(std::isnan(r->vector[0]));
  EXPECT_EQ(r->k, 1u);
  EXPECT_FALSE(r->ef);
  EXPECT_EQ(r->alpha, 0.0f);

  // With an id the vector stays empty at this stage; the search looks up the document's own vector
  // later.
  r = parse_vector_query("embedding:(id: d1, k: 3)", s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "d1");
  EXPECT_TRUE(r->vector.empty());
  EXPECT_EQ(r->k, 3u);

  EXPECT_EQ(write_vector_values({0.5f, -0.25f, 1.0f}), "[0.5,-0.25,1]");
  // Small values are written out in full, without an exponent.
  EXPECT_EQ(write_vector_values({1e-7f}), "[0.0000001]");
}

TEST(HybridRanking, AlphaFusionAndRankFusion) {
  // Each list is scaled to 0..1 before mixing. Text 10, 5, 10 becomes 1, 0, 1, and distances 0, 0,
  // 2 become 1, 1, 0, as a smaller distance is better. With alpha 0.3 as the weight of the vector
  // side, document 1 gets 0.7 + 0.3 = 1, document 4 gets 0.7 and document 3 gets 0.3.
  const std::vector<DocScore> text = {{1, 10.0f}, {2, 5.0f}, {4, 10.0f}};
  const std::vector<VectorHit> vec = {{1, 0.0f}, {3, 0.0f}, {5, 2.0f}};  // l2
  const auto fused = fuse_scores(text, vec, schema::VecDist::L2, 0.3f);
  // Returns -1 for a document that is not in the list, so the expected scores of 0 prove that
  // documents 2 and 5 are present.
  const auto score = [](const std::vector<DocScore>& l, std::uint32_t doc) {
    for (const DocScore& d : l) {
      if (d.doc == doc) return d.score;
    }
    return -1.0f;
  };
  EXPECT_FLOAT_EQ(score(fused, 1), 1.0f);  // best in both
  EXPECT_FLOAT_EQ(score(fused, 3), 0.3f);  // vector-only best
  EXPECT_FLOAT_EQ(score(fused, 4), 0.7f);  // text-only best
  EXPECT_FLOAT_EQ(score(fused, 2), 0.0f);
  EXPECT_FLOAT_EQ(score(fused, 5), 0.0f);

  // Only ranks count here: first place gives 1/61 and second 1/62, added over both lists. Document
  // 1 is first in both, so it gets 2/61 = 0.0327869.
  const auto rrf = rank_fusion(text, vec);
  EXPECT_FLOAT_EQ(score(rrf, 1), 0.032786883f);  // first in both
  EXPECT_FLOAT_EQ(score(rrf, 4), 1.0f / 62);     // second by text (stable after doc 1)
  EXPECT_FLOAT_EQ(score(rrf, 3), 1.0f / 62);     // second vector result alone
  EXPECT_FLOAT_EQ(rank_fusion({}, vec)[0].score, 0.016393442f);
}

// Splitting the lists over segments gives each document the score it gets in one list.
TEST(HybridRanking, FusionAcrossSegmentsMatchesOneList) {
  // One list: documents 0..5; split: 0..2 in the first segment, 3..5 (as 0..2) in the second.
  const std::vector<DocScore> text = {{0, 3.0f}, {1, 9.0f}, {3, 1.0f}, {4, 9.0f}, {5, 5.0f}};
  // Nearest first, and the split below keeps that order inside each segment. Document 1 has no
  // vector result and document 2 no text result, so one-sided documents are covered too.
  const std::vector<VectorHit> vec = {{4, 0.5f}, {2, 1.0f}, {0, 2.0f}, {5, 4.0f}, {3, 8.0f}};
  // No alpha selects rank fusion, a value selects weighted scores; the same choice is made for the
  // single list and for the split.
  for (const std::optional<float> alpha : {std::optional<float>(), std::optional<float>(0.3f)}) {
    const auto whole =
        alpha ? fuse_scores(text, vec, schema::VecDist::L2, *alpha) : rank_fusion(text, vec);
    std::vector<SegmentHybridInputs> split(2);
    // Division picks the segment and the remainder is the id inside it: document 4 goes to segment
    // 1 as 1.
    for (const DocScore& d : text) split[d.doc / 3].text.push_back({d.doc % 3, d.score});
    for (const VectorHit& h : vec) split[h.doc / 3].vec.push_back({h.doc % 3, h.value});
    const auto fused = fuse_across_segments(split, schema::VecDist::L2, alpha, 100);
    std::size_t seen = 0;
    for (const DocScore& w : whole) {
      const auto& part = fused[w.doc / 3];
      const auto it = std::find_if(part.begin(), part.end(),
                                   [&](const DocScore& d) { return d.doc == w.doc % 3; });
      ASSERT_NE(it, part.end()) << w.doc;
      EXPECT_FLOAT_EQ(it->score, w.score) << w.doc << (alpha ? " alpha" : " rank");
      ++seen;
    }
    // The loop finds every document of the single list; equal counts rule out extra ones in the
    // split.
    EXPECT_EQ(fused[0].size() + fused[1].size(), seen);
  }
  // k counts over the bundle: with k 2 only the two best vector results take part.
  std::vector<SegmentHybridInputs> split(2);
  // The best two distances over both segments are 1.0 and 2.0, one in each, so they rank first and
  // second overall. A limit applied per segment would keep all four.
  split[0].vec = {{0, 1.0f}, {1, 3.0f}};
  split[1].vec = {{0, 2.0f}, {1, 4.0f}};
  const auto fused = fuse_across_segments(split, schema::VecDist::L2, std::nullopt, 2);
  ASSERT_EQ(fused[0].size(), 1u);
  ASSERT_EQ(fused[1].size(), 1u);
  EXPECT_FLOAT_EQ(fused[0][0].score, 1.0f / 61);
  EXPECT_FLOAT_EQ(fused[1][0].score, 1.0f / 62);
}

TEST(VectorSearch, SegmentSearchFlatAndGraph) {
  const schema::Schema s = vector_schema();
  std::vector<boost::json::value> docs;
  // Document i lies at distance i from the origin, so the nearest neighbours are known in advance.
  // The first 40 carry tag `a`, and the last has no vector.
  for (int i = 0; i < 60; ++i) {
    boost::json::object o{
        {"id", "d" + std::to_string(i)}, {"title", "doc"}, {"tag", i < 40 ? "a" : "b"}};
    if (i != 59) o["embedding"] = boost::json::array{i, 0, 0};
    docs.push_back(std::move(o));
  }
  const index::IndexSegment seg = testing::build(s, docs);
  SearchRequest r = testing::request("*");
  // The filter keeps 40 documents. That is below the cutoff of 50, so the flat scan is used; with
  // the cutoff at 40 further down, 40 is no longer below it and the graph is searched.
  r.filter_by = "tag:a";
  r.vector_query = "embedding:([0,0,0], k:3, flat_search_cutoff:50)";
  // Must exist before the search runs, or its log line is missed. Both ways give the same hits, so
  // only the log tells which one was taken.
  log::LogCapture capture;
  auto res = testing::run(seg, s, r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(testing::ids(*res), (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_EQ(res->found, 3u);
  EXPECT_EQ(
      capture.find("vector search using brute-force flat scan (filtered set below cutoff)").size(),
      1u);

  r.vector_query = "embedding:([0,0,0], k:3, flat_search_cutoff:40)";
  // Drops the lines of the first search so that the count below covers the second alone.
  capture.clear();
  res = testing::run(seg, s, r);
  ASSERT_TRUE(res);
  EXPECT_EQ(testing::ids(*res), (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_EQ(capture.find("vector search using CPU HNSW (ef_search=100)").size(), 1u);
  ASSERT_EQ(res->hits.size(), 3u);
  // The plain distance of d2, not its square, which would be 4.
  EXPECT_FLOAT_EQ(*res->hits[2].vector_distance, 2.0f);

  // Deleted documents never come back; the vector-less document is no neighbour.
  Roaring deleted;
  // Bit 0 is the id inside the segment, which is document d0.
  deleted.add(0);
  r.filter_by.reset();
  r.vector_query = "embedding:([100,0,0], k:100)";
  res = testing::run(seg, s, r, &deleted);
  ASSERT_TRUE(res);
  // k exceeds the number of documents, so all eligible ones return: 60 less the deleted d0 and the
  // vector-less d59.
  EXPECT_EQ(res->found, 58u);
  for (const std::string& id : testing::ids(*res)) EXPECT_NE(id, "d59");
  // A deleted document cannot serve as the query vector either, and the message is that of a
  // document not found.
  r.vector_query = "embedding:(id: d0)";
  res = testing::run(seg, s, r, &deleted);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Document `d0` not found for vector lookup.");
}

}  // namespace
}  // namespace halvex::search
