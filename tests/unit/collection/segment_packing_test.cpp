// Packed segment copies: equal components, published only over the bundle they came from.
#include "collection/segment_packing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "collection_fixture.hpp"
#include "index/geo_index.hpp"

namespace halvex::collection {
namespace {

using testing::doc;
using testing::prepared;
using testing::title_schema;

std::shared_ptr<Collection> batch_with_documents() {
  auto c = std::make_shared<Collection>(prepared(title_schema("packing", false)), std::nullopt);
  EXPECT_TRUE(c->add_documents(
      {doc("a", "red apples", 3), doc("b", "green pears", 1), doc("c", "ripe red cherries", 2)}));
  return c;
}

TEST(SegmentPacking, CopyEqualsTheBuiltSegmentAndIsPublished) {
  auto c = batch_with_documents();
  const BundlePtr before = c->current_bundle();
  const auto built = before->primary_segment();
  ASSERT_FALSE(built->packed);
  c->updated_at = 1;  // a publication would set it to now

  EXPECT_EQ(pack_segments(*c, UINT64_MAX), 1u);
  const BundlePtr after = c->current_bundle();
  ASSERT_NE(after, before);
  const auto packed = after->primary_segment();
  EXPECT_NE(packed, built);
  EXPECT_TRUE(packed->packed);
  EXPECT_EQ(packed->docs, built->docs);
  EXPECT_EQ(packed->inverted, built->inverted);
  EXPECT_EQ(packed->symspell, built->symspell);
  EXPECT_EQ(packed->prefix_map, built->prefix_map);
  EXPECT_EQ(packed->id_map, built->id_map);
  EXPECT_EQ(packed->all_docs, built->all_docs);
  EXPECT_TRUE(std::ranges::equal(packed->prefix_fst.bytes(), built->prefix_fst.bytes()));
  EXPECT_EQ(after->deleted, before->deleted);
  EXPECT_EQ(after->generation, before->generation);
  EXPECT_EQ(after->doc_count, before->doc_count);
  EXPECT_EQ(c->updated_at.load(), 1u);
  EXPECT_EQ(live_documents(*after, nullptr).size(), 3u);

  // Packed once: nothing left to do.
  EXPECT_EQ(pack_segments(*c, UINT64_MAX), 0u);
  EXPECT_EQ(c->current_bundle(), after);
}

TEST(SegmentPacking, LeavesSegmentsOverTheLimitAndLostRaces) {
  auto c = batch_with_documents();
  const BundlePtr before = c->current_bundle();
  EXPECT_EQ(pack_segments(*c, 0), 0u);  // every segment estimate is over 0 bytes
  EXPECT_EQ(c->current_bundle(), before);

  // A writer publishes between the snapshot and the swap: the copy is dropped.
  ASSERT_TRUE(c->add_documents({doc("d", "plums")}));
  const BundlePtr written = c->current_bundle();
  EXPECT_FALSE(c->replace_bundle_if_current(before, index::IndexBundle(*before)));
  EXPECT_EQ(c->current_bundle(), written);
  EXPECT_EQ(live_documents(*c->current_bundle(), nullptr).size(), 4u);
}

// The copies of one pass stay within the limit together; the rest waits for a later pass.
TEST(SegmentPacking, CopiesOfOnePassShareTheLimit) {
  auto c = batch_with_documents();
  index::IndexBundle two = *c->current_bundle();
  two.segments.push_back(two.segments[0]);
  two.deleted.push_back(two.deleted[0]);
  c->store_bundle(two);
  const std::uint64_t one = two.segments[0]->memory_breakdown().total_bytes;

  EXPECT_EQ(pack_segments(*c, one + one / 2), 1u);
  auto bundle = c->current_bundle();
  EXPECT_TRUE(bundle->segments[0]->packed);
  EXPECT_FALSE(bundle->segments[1]->packed);
  EXPECT_EQ(pack_segments(*c, one + one / 2), 1u);
  EXPECT_TRUE(c->current_bundle()->segments[1]->packed);
}

TEST(SegmentPacking, SegmentsWithGeoIndexesAreNotCopied) {
  index::IndexSegment seg = index::IndexSegment::empty();
  EXPECT_TRUE(seg.packed_copy().has_value());
  seg.geo.insert_or_assign(std::uint16_t{0}, index::GeoIndex());
  EXPECT_FALSE(seg.packed_copy().has_value());
}

}  // namespace
}  // namespace halvex::collection
