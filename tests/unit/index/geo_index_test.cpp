// GeoIndex: build, rebuild from coordinates, rectangle queries and nearest-first walks.
#include "index/geo_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "doc_store_fixtures.hpp"

namespace halvex::index {
namespace {

// Builds geo indexes from point lists, from coordinate arrays with a presence bitmap, and from
// stored columns, then queries them by rectangle and by nearest-first walk. Two views of the data
// are compared: coordinate arrays with one slot per document, and a tree that can hold several
// points of the same document. Random tests check rectangles against a linear scan and walks
// against their distance order, and print the seed on failure.
Roaring bits(std::initializer_list<std::uint32_t> v) { return Roaring(v.size(), v.begin()); }

TEST(GeoIndex, BuildKeepsFirstPointPerDocumentAndEveryPointInTree) {
  // A point is latitude, longitude, document. Documents 0 and 3 of the four have none, so their
  // coordinate slots read 0.
  const std::vector<GeoIndexPoint> points = {{10, 20, 1}, {11, 21, 1}, {-5, -6, 2}};
  const auto g = GeoIndex::build(points, 4);
  EXPECT_EQ(g.point_count(), 3u);
  EXPECT_EQ(g.lats(), (std::vector<double>{0, 10, -5, 0}));
  EXPECT_EQ(g.lngs(), (std::vector<double>{0, 20, -6, 0}));
  // (11, 21) lies inside this rectangle and (10, 20) does not, so the hit can only come from the
  // point that the coordinate arrays leave out.
  EXPECT_EQ(g.rect_docs({10.5, 12, 20.5, 22}), bits({1}));  // second point of document 1
  EXPECT_EQ(g.rect_docs({-90, 90, -180, 180}), bits({1, 2}));
}

TEST(GeoIndex, BuildWithoutPoints) {
  const auto g = GeoIndex::build({}, 3);
  EXPECT_EQ(g.point_count(), 0u);
  // Parentheses give three zeros; braces would make a list of the two values 3 and 0.
  EXPECT_EQ(g.lats(), (std::vector<double>(3, 0.0)));
  EXPECT_TRUE(g.query_rect({-90, 90, -180, 180}).empty());
  EXPECT_FALSE(g.nearest(0, 0).next());
}

TEST(GeoIndex, BuildDropsPointsOutsideTheSegment) {
  // A segment of two documents has numbers 0 and 1, so document 7 is dropped and the segment does
  // not grow.
  const std::vector<GeoIndexPoint> points = {{1, 1, 0}, {2, 2, 7}};
  const auto g = GeoIndex::build(points, 2);
  EXPECT_EQ(g.point_count(), 1u);
  EXPECT_EQ(g.rect_docs({-90, 90, -180, 180}), bits({0}));
}

TEST(GeoIndex, PointAtOriginIsARealPoint) {
  // Built: (0, 0) is in the tree.
  const std::vector<GeoIndexPoint> points = {{0, 0, 0}, {0, 10, 1}};
  EXPECT_EQ(GeoIndex::build(points, 2).rect_docs({-0.01, 0.01, -0.01, 0.01}), bits({0}));
  // Rebuilt from the column's coordinates and presence: (0, 0) and (-0.0, 0.0) stay points;
  // document 3 has no point though its coordinates read 0.
  const auto g =
      GeoIndex::from_coordinates({0.0, -0.0, 0.0, 0.0}, {0.0, 0.0, 10.0, 0.0}, 4, bits({0, 1, 2}));
  EXPECT_EQ(g.point_count(), 3u);
  EXPECT_EQ(g.rect_docs({-0.01, 0.01, -0.01, 0.01}), bits({0, 1}));
  EXPECT_EQ(g.rect_docs({-1, 1, 9, 11}), bits({2}));
  // A radius window: the bounding rectangle of 10 km around (0, 0).
  const double d = 10.0 / 111.32;
  EXPECT_EQ(g.rect_docs({-d, d, -d, d}), bits({0, 1}));
}

TEST(GeoIndex, FromCoordinatesWithShortOrNonFiniteLists) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Presence claims all four documents, but a point also needs a finite latitude and longitude.
  // Only document 0 has both.
  const auto g = GeoIndex::from_coordinates({1.0, nan}, {1.0, 2.0, 3.0}, 4, bits({0, 1, 2, 3}));
  // Short lists are filled up to the document count, so both arrays can be indexed by any document
  // number of the segment.
  EXPECT_EQ(g.lats().size(), 4u);
  EXPECT_EQ(g.lngs().size(), 4u);
  EXPECT_EQ(g.point_count(), 1u);  // NaN left out; documents 2 and 3 past the shorter list
  EXPECT_EQ(g.rect_docs({-90, 90, -180, 180}), bits({0}));
}

TEST(GeoIndex, RectangleBordersIncludedAndMatchesScan) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lat(-90, 90);
  std::uniform_real_distribution<double> lng(-180, 180);
  std::vector<GeoIndexPoint> points;
  // Neighbouring points share a document through i / 2, so 3000 points cover 1500 documents and a
  // document matches if either of its points does.
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // Some points on a grid so that rectangle borders meet them exactly.
    if (i % 10 == 0) {
      points.push_back({double(int(i % 7)), double(int(i % 11)), i / 2});
    } else {
      points.push_back({lat(rng), lng(rng), i / 2});
    }
  }
  const auto g = GeoIndex::build(points, 1500);
  for (int q = 0; q < 50; ++q) {
    // Whole-number borders meet the grid points exactly: query 8 covers latitude 1 to 4 and
    // longitude 8 to 12.
    GeoRect r{double(q % 7), double(q % 7 + 3), double(q % 11), double(q % 11 + 4)};
    // Odd queries take a random lower corner and the largest upper corner, so they are never
    // inverted.
    if (q % 2) r = {lat(rng), 90, lng(rng), 180};
    Roaring want;
    for (const auto& p : points) {
      // All four comparisons include the border, which is the rule the index has to follow.
      if (p.lat >= r.lat_min && p.lat <= r.lat_max && p.lng >= r.lng_min && p.lng <= r.lng_max) {
        want.add(p.doc);
      }
    }
    EXPECT_EQ(g.rect_docs(r), want) << "seed " << seed << " query " << q;
  }
  EXPECT_TRUE(g.query_rect({5, 1, 0, 10}).empty());  // inverted rectangle
}

TEST(GeoIndex, NearestWalkVisitsEveryPointByAscendingSquaredDistance) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coord(-50, 50);
  std::vector<GeoIndexPoint> points;
  for (std::uint32_t i = 0; i < 500; ++i) points.push_back({coord(rng), coord(rng), i});
  auto g = GeoIndex::build(points, 500);
  const double lat0 = 3.5;
  const double lng0 = -7.25;
  // The order is by plain squared difference in degrees, without scaling longitude by latitude or
  // wrapping it at 180.
  auto dist = [&](const GeoIndexPoint& p) {
    return (p.lat - lat0) * (p.lat - lat0) + (p.lng - lng0) * (p.lng - lng0);
  };
  auto walk = g.nearest(lat0, lng0);
  std::vector<GeoIndexPoint> met;
  while (auto p = walk.next()) met.push_back(*p);
  // The count shows that the walk ended neither early nor late; the loop below then checks only
  // neighbouring pairs.
  ASSERT_EQ(met.size(), points.size()) << "seed " << seed;
  for (std::size_t i = 1; i < met.size(); ++i) {
    // Equal distances may come in either order, so the comparison is not strict.
    EXPECT_LE(dist(met[i - 1]), dist(met[i])) << "seed " << seed;
  }
  // Moving the index keeps a walk started afterwards working.
  GeoIndex moved = std::move(g);
  EXPECT_TRUE(moved.nearest(0, 0).next().has_value());
  // A moved-from index must still answer queries, as one without points, and not reach into the
  // tree it gave away.
  EXPECT_FALSE(g.nearest(0, 0).next().has_value());  // NOLINT: moved-from answers empty
  EXPECT_TRUE(g.query_rect({-90, 90, -180, 180}).empty());
}

TEST(GeoIndex, FromStoredColumns) {
  using schema::LatLng;
  // The position in this list is the field number used in the documents and the column number used
  // below: 0 for the point, 1 for the array, 2 for the string.
  const std::vector<schema::FieldDef> fields = {
      testing::field("p", schema::FieldType::GeoPoint),
      testing::field("ps", schema::FieldType::GeoPointArray),
      testing::field("s", schema::FieldType::String)};
  const std::vector<schema::TypedDocument> docs = {
      testing::doc(0, {{0, LatLng{0, 0}}, {1, std::vector<LatLng>{{0, 0}, {5, 5}}}}),
      testing::doc(1, {}), testing::doc(2, {{0, LatLng{1, 2}}, {1, std::vector<LatLng>{{3, 4}}}})};
  const auto cols = build_docstore_columns(fields, docs, 3, std::nullopt, std::nullopt);
  const auto point = build_geo_index(cols[0], 3);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->point_count(), 2u);  // (0, 0) counts
  EXPECT_EQ(point->rect_docs({-0.5, 0.5, -0.5, 0.5}), bits({0}));
  const auto array = build_geo_index(cols[1], 3);
  ASSERT_TRUE(array.has_value());
  // Document 0 gives two points and document 2 one; document 1 has no value.
  EXPECT_EQ(array->point_count(), 3u);
  // Document 0 contributes its first array element, (0, 0), and document 1 reads 0 for lack of a
  // point.
  EXPECT_EQ(array->lats(), (std::vector<double>{0, 0, 3}));
  EXPECT_EQ(array->rect_docs({4, 6, 4, 6}), bits({0}));
  // A column of another type gives no index at all.
  EXPECT_FALSE(build_geo_index(cols[2], 3).has_value());
  const std::vector<schema::TypedDocument> none = {testing::doc(0, {})};
  // A geo column in which no document has a point also gives no index, where a direct build from
  // an empty list gives an empty one.
  EXPECT_FALSE(
      build_geo_index(build_docstore_columns(fields, none, 1, std::nullopt, std::nullopt)[0], 1));
}

}  // namespace
}  // namespace halvex::index
