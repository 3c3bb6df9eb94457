// The vector phase of a segment build: rows, presence, normalisation and the memory guard.
#include "vector/build_vector_index.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/log_capture.hpp"

namespace halvex::vector {
namespace {

// Offsets start at 0 and gain one entry per row, so row r spans offsets[r] to offsets[r + 1]. An
// empty row repeats the last offset and stays out of presence: rows of 4, 0 and 3 values give
// offsets 0, 4, 4, 7.
index::DocStore store_of(const std::vector<std::vector<float>>& rows) {
  index::DocColumn::FloatArray fa;
  fa.offsets.push_back(0);
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].empty()) fa.presence.add(r);
    fa.elements.insert(fa.elements.end(), rows[r].begin(), rows[r].end());
    fa.offsets.push_back(static_cast<std::uint32_t>(fa.elements.size()));
  }
  index::DocStore store;
  store.columns.emplace_back(std::move(fa));
  store.doc_count = static_cast<std::uint32_t>(rows.size());
  return store;
}

schema::FieldDef field(std::uint16_t dim, schema::VecDist dist) {
  schema::FieldDef f;
  f.name = "embedding";
  f.type = schema::FieldType::FloatArray;
  f.num_dim = dim;
  f.vec_dist = dist;
  return f;
}

TEST(BuildVectorIndex, RowsPresenceAndNormalisation) {
  const index::DocStore store = store_of({{3, 4, 0, 0}, {}, {1, 2, 3}, {0, 0, 0, 0}, {0, 0, 2, 0}});
  const auto vi = build_vector_index(field(4, schema::VecDist::Cosine), 0, store, 5);
  ASSERT_TRUE(vi);
  // Cosine is served as inner product over unit-length rows: {3, 4, 0, 0} has length 5 and is
  // stored as {0.6, 0.8, 0, 0}.
  EXPECT_EQ(vi->metric, schema::VecDist::Ip);
  EXPECT_EQ(vi->present.cardinality(), 3u);  // rows 0, 3 and 4; the 3-value row is absent
  EXPECT_TRUE(vi->present.contains(3));
  EXPECT_FLOAT_EQ(vi->row(0)[0], 0.6f);
  EXPECT_FLOAT_EQ(vi->row(0)[1], 0.8f);
  EXPECT_EQ(vi->row(2)[0], 0.0f);
  EXPECT_FALSE(vi->quantizer);
  ASSERT_TRUE(vi->graph.entry_point);
  EXPECT_NE(*vi->graph.entry_point, 1u);
  // Absent rows keep their slot but get no neighbours, so node numbers stay equal to row numbers.
  EXPECT_EQ(vi->graph.layers[0].counts[1], 0u);
  EXPECT_EQ(vi->graph.layers[0].counts[2], 0u);

  const auto l2 = build_vector_index(field(4, schema::VecDist::L2), 0, store, 5);
  EXPECT_EQ(l2->metric, schema::VecDist::L2);
  // L2 needs the raw values, so nothing is scaled here.
  EXPECT_EQ(l2->row(0)[0], 3.0f);
}

TEST(BuildVectorIndex, MemoryGuard) {
  const index::DocStore store = store_of({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
  log::LogCapture capture;
  set_max_vector_memory_bytes(40);  // 32 bytes of rows: above half, below the limit
  EXPECT_TRUE(build_vector_index(field(2, schema::VecDist::L2), 0, store, 4));
  EXPECT_EQ(capture.find("Vector storage exceeds 50% of memory limit").size(), 1u);
  // The same 32 bytes now exceed the limit itself, so the field is skipped and no index comes
  // back.
  set_max_vector_memory_bytes(16);
  EXPECT_FALSE(build_vector_index(field(2, schema::VecDist::L2), 0, store, 4));
  const auto errors = capture.find("Vector storage exceeds memory limit, skipping field");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field("field"), "embedding");
  EXPECT_EQ(errors[0].field("docs"), "4");
  // Zero brings back the default of 16 GiB. The limit outlives this test, so a small one left here
  // would reach later builds in the process.
  set_max_vector_memory_bytes(0);
  EXPECT_EQ(max_vector_memory_bytes(), std::uint64_t{16} << 30);
}

}  // namespace
}  // namespace halvex::vector
