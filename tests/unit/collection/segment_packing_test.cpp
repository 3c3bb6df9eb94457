// Packed segment copies: equal components, published only over the bundle they came from.
#include "collection/segment_packing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "builder/build_segment.hpp"
#include "builder/segment_merge.hpp"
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

// A small write merged over a packed segment is not copied again once writes pause: only a
// segment a build made (or a merge over one) is packed, and once.
TEST(SegmentPacking, SmallWritesOverAPackedSegmentLeaveNothingToPack) {
  auto c = batch_with_documents();
  const auto write = [&](std::optional<std::string_view> leave_out,
                         std::vector<schema::TypedDocument> docs) {
    const BundlePtr current = c->current_bundle();
    c->store_bundle(
        builder::rebuild_bundle_with_documents(c->schema(), *current, leave_out, std::move(docs)));
  };
  // Over the built segment: the merge is packed by the next pass, once.
  write(std::nullopt, {doc("d", "plums")});
  EXPECT_FALSE(c->current_bundle()->primary_segment()->packed);
  EXPECT_EQ(pack_segments(*c, UINT64_MAX), 1u);
  EXPECT_EQ(pack_segments(*c, UINT64_MAX), 0u);

  // Over the packed segment: a new document, a replacement and a deletion each leave the
  // pass nothing to copy.
  const auto nothing_to_pack = [&] {
    const BundlePtr before = c->current_bundle();
    EXPECT_TRUE(before->primary_segment()->packed);
    EXPECT_EQ(pack_segments(*c, UINT64_MAX), 0u);
    EXPECT_EQ(c->current_bundle(), before);
  };
  write(std::nullopt, {doc("e", "sour red plums")});
  nothing_to_pack();
  write(std::nullopt, {doc("a", "green apples")});
  nothing_to_pack();
  write("b", {});
  nothing_to_pack();
  EXPECT_EQ(live_documents(*c->current_bundle(), nullptr).size(), 4u);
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

// Every component of a segment of many fields (each copied on its own, side by side).
TEST(SegmentPacking, CopyOfManyFieldsEqualsTheOriginal) {
  schema::Schema s;
  s.name = "many";
  auto field = [&](const char* name, schema::FieldType type, bool facet, bool sort) {
    schema::FieldDef f;
    f.name = name;
    f.type = type;
    f.facet = facet;
    f.sort = sort;
    f.optional = true;
    s.fields.push_back(f);
  };
  field("title", schema::FieldType::String, false, false);
  field("body", schema::FieldType::String, false, false);
  field("brand", schema::FieldType::String, true, true);
  field("tags", schema::FieldType::StringArray, true, false);
  field("price", schema::FieldType::Float64, false, true);
  field("rating", schema::FieldType::Int32, true, true);
  field("stock", schema::FieldType::Int64, false, true);
  field("sale", schema::FieldType::Bool, true, false);
  s.prepare();
  std::vector<schema::TypedDocument> docs;
  for (int i = 0; i < 300; ++i) {
    schema::TypedDocument d;
    d.id = "d" + std::to_string(i);
    d.field_ids = {0, 1, 2, 3, 4, 5, 6, 7};
    d.values = {schema::FieldValue("title " + std::to_string(i % 17)),
                schema::FieldValue("body words " + std::to_string(i % 29) + " more"),
                schema::FieldValue("brand" + std::to_string(i % 5)),
                schema::FieldValue(schema::OptStringList{"t" + std::to_string(i % 3), "x"}),
                schema::FieldValue(i * 0.25),
                schema::FieldValue(std::int32_t{i % 6}),
                schema::FieldValue(std::int64_t{1000 - i}),
                schema::FieldValue(i % 2 == 0)};
    docs.push_back(std::move(d));
  }
  const index::IndexSegment seg = builder::build_segment(s, std::move(docs));
  const auto copy = seg.packed_copy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->packed);
  EXPECT_EQ(copy->docs, seg.docs);
  EXPECT_EQ(copy->inverted, seg.inverted);
  EXPECT_EQ(copy->string_filters, seg.string_filters);
  EXPECT_EQ(copy->numeric_filters, seg.numeric_filters);
  EXPECT_EQ(copy->bool_filters, seg.bool_filters);
  EXPECT_EQ(copy->sort_indexes, seg.sort_indexes);
  EXPECT_EQ(copy->references, seg.references);
  EXPECT_EQ(copy->symspell, seg.symspell);
  EXPECT_EQ(copy->prefix_map, seg.prefix_map);
  EXPECT_EQ(copy->id_map, seg.id_map);
  EXPECT_EQ(copy->all_docs, seg.all_docs);
  EXPECT_EQ(copy->doc_offset, seg.doc_offset);
  EXPECT_TRUE(std::ranges::equal(copy->prefix_fst.bytes(), seg.prefix_fst.bytes()));
  EXPECT_EQ(copy->memory_breakdown(), seg.memory_breakdown());
}

TEST(SegmentPacking, SegmentsWithGeoIndexesAreNotCopied) {
  index::IndexSegment seg = index::IndexSegment::empty();
  EXPECT_TRUE(seg.packed_copy().has_value());
  seg.geo.insert_or_assign(std::uint16_t{0}, index::GeoIndex());
  EXPECT_FALSE(seg.packed_copy().has_value());
}

}  // namespace
}  // namespace halvex::collection
