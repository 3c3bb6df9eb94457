// "vectors.bin": the built index saved and loaded answers alike; damaged records are refused.
#include "persistence/vector_files.hpp"

#include <gtest/gtest.h>

#include <random>

#include "builder/build_segment.hpp"
#include "schema/typed_document.hpp"
#include "segment_fixture.hpp"
#include "vector/hnsw.hpp"
#include "vector/vector_index.hpp"

namespace halvex::persistence {
namespace {

using testing::TempDir;

// Builds a schema with one vector field. The field is optional so that documents without an
// embedding still parse, and prepare() comes last because it derives its tables, and the vector
// dimension in the field type, from the finished field list.
schema::Schema vector_schema(std::uint16_t dim, schema::VecDist dist) {
  schema::Schema s;
  s.name = "v";
  schema::FieldDef f;
  f.name = "embedding";
  f.type = schema::FieldType::FloatArray;
  f.num_dim = dim;
  f.vec_dist = dist;
  f.optional = true;
  s.fields.push_back(f);
  s.prepare();
  return s;
}

index::IndexSegment vector_segment(const schema::Schema& s, std::uint16_t dim, std::uint32_t n) {
  // The fixed seed makes each run draw the same vectors, so a failure can be repeated.
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  std::vector<schema::TypedDocument> docs;
  for (std::uint32_t i = 0; i < n; ++i) {
    boost::json::object o{{"id", "d" + std::to_string(i)}};
    // One document in ten has no embedding, so the index has gaps. With n = 300 the ids 3, 13, up
    // to 293 are left out, which makes 30 missing and 270 present.
    if (i % 10 != 3) {
      boost::json::array a;
      for (std::uint16_t k = 0; k < dim; ++k) a.push_back(nd(rng));
      o["embedding"] = std::move(a);
    }
    auto d = schema::TypedDocument::from_json(o, s, i);
    EXPECT_TRUE(d);
    docs.push_back(std::move(*d));
  }
  return builder::build_segment(s, std::move(docs));
}

TEST(VectorFiles, SavedAndLoadedIndexAnswersAlike) {
  // The first pair spells out its type because the loop deduces the element type from it; the bare
  // braces of the second could not supply one. The two runs differ in dimension as well as
  // distance, to cover an index without a quantizer and one with it.
  for (const auto& [dim, dist] : {std::pair<std::uint16_t, schema::VecDist>{8, schema::VecDist::L2},
                                  {64, schema::VecDist::Cosine}}) {
    const schema::Schema s = vector_schema(dim, dist);
    const index::IndexSegment seg = vector_segment(s, dim, 300);
    ASSERT_EQ(seg.vectors.size(), 1u);
    const index::VectorIndex& built = *seg.vectors.at(0);
    EXPECT_EQ(built.present.cardinality(), 270u);
    // Dimension 8 gets no quantizer and dimension 64 does, so the comparison of codes further down
    // has something to compare in the second run.
    EXPECT_EQ(built.quantizer.has_value(), dim >= 64);
    // A Cosine field is searched with the Ip metric, so the metric of the index is not always the
    // one in the schema. On vectors of unit length the two rank alike.
    EXPECT_EQ(built.metric, dist == schema::VecDist::Cosine ? schema::VecDist::Ip : dist);

    TempDir tmp;
    ASSERT_TRUE(write_vectors_file(seg, tmp.path()));
    auto stored = load_vectors(tmp.path());
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_EQ(stored->size(), 1u);
    // The stored record is moved from here, so it must not be read again. The documents of the
    // segment are passed along with it.
    auto loaded = to_vector_index(std::move((*stored)[0]), seg.docs);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const index::VectorIndex& back = **loaded;
    EXPECT_EQ(back.vectors, built.vectors);
    EXPECT_EQ(back.present, built.present);
    EXPECT_EQ(back.graph.entry_point, built.graph.entry_point);
    ASSERT_EQ(back.graph.layers.size(), built.graph.layers.size());
    for (std::size_t l = 0; l < back.graph.layers.size(); ++l) {
      EXPECT_EQ(back.graph.layers[l].neighbours, built.graph.layers[l].neighbours);
      EXPECT_EQ(back.graph.layers[l].counts, built.graph.layers[l].counts);
    }
    EXPECT_EQ(back.codes, built.codes);
    EXPECT_EQ(back.norms, built.norms);
    // The views hold pointers into the two indexes and own nothing, so both indexes must outlive
    // the searches. Apart from that source the searches get the same arguments, and a difference
    // in the hits would come from what was saved or loaded.
    const vector::GraphView a{&built.graph, built.vectors.data(), dim, built.metric};
    const vector::GraphView b{&back.graph, back.vectors.data(), dim, back.metric};
    const auto na = vector::knn_search(a, built.row(7), 10, 50, nullptr);
    const auto nb = vector::knn_search(b, back.row(7), 10, 50, nullptr);
    ASSERT_EQ(na.size(), nb.size());
    for (std::size_t i = 0; i < na.size(); ++i) EXPECT_EQ(na[i].node, nb[i].node);
  }
}

TEST(VectorFiles, DamagedRecordsAreRefused) {
  const schema::Schema s = vector_schema(4, schema::VecDist::L2);
  const index::IndexSegment seg = vector_segment(s, 4, 50);
  TempDir tmp;
  ASSERT_TRUE(write_vectors_file(seg, tmp.path()));
  // Reads the file afresh for each change, so damage from one call does not carry over to the
  // next. It returns true just for a refusal with InvalidData; a load that succeeds or fails with
  // another kind gives false.
  const auto damaged = [&](auto&& change) {
    auto stored = load_vectors(tmp.path());
    EXPECT_TRUE(stored);
    StoredVectorField f = std::move((*stored)[0]);
    change(f);
    auto r = to_vector_index(std::move(f), seg.docs);
    return !r && r.error().kind == ErrorKind::InvalidData;
  };
  EXPECT_TRUE(damaged([](StoredVectorField& f) { f.vectors.pop_back(); }));
  // The segment has 50 documents with ids 0 to 49, so 50 is the first id out of range. The count
  // is set to 1 so that this neighbour slot is in use; an unused slot might not be looked at.
  EXPECT_TRUE(damaged([](StoredVectorField& f) {
    f.layers[0].neighbours[0] = 50;
    f.layers[0].counts[0] = 1;
  }));
  EXPECT_TRUE(damaged([](StoredVectorField& f) { f.layers[0].counts[1] = 33; }));
  // The entry point has the same bound as a neighbour: 50 is one past the last id.
  EXPECT_TRUE(damaged([](StoredVectorField& f) { f.entry_point = 50; }));
  EXPECT_TRUE(damaged([](StoredVectorField& f) { f.layers.pop_back(); }));
  // The control case: an untouched record loads, so the refusals above come from the changes and
  // not from the helper or the file.
  EXPECT_FALSE(damaged([](StoredVectorField&) {}));
}

}  // namespace
}  // namespace halvex::persistence
