// GeoIndex: the points of one geopoint field in an R*-tree, with each document's first point.
//
// Coordinates are degrees as stored (latitude, longitude), without projection; queries are
// axis-aligned rectangles in (latitude, longitude) and nearest-first walks by plain squared
// distance over the two coordinates. The tree lives behind a pointer so that Boost.Geometry
// stays inside geo_index.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "index/doc_column.hpp"
#include "index/filter_indexes.hpp"

namespace halvex::index {

struct GeoIndexPoint {
  double lat = 0;
  double lng = 0;
  std::uint32_t doc = 0;
  bool operator==(const GeoIndexPoint&) const = default;
};

// Inclusive rectangle; never wraps around the 180th meridian.
struct GeoRect {
  double lat_min = 0;
  double lat_max = 0;
  double lng_min = 0;
  double lng_max = 0;
};

class GeoIndex;

// Points of a GeoIndex in ascending squared distance (degrees) from a centre; equal distances
// in the tree's order. Holds a reference to the index, which must outlive the walk.
class GeoNearestWalk {
 public:
  GeoNearestWalk(GeoNearestWalk&&) noexcept;
  GeoNearestWalk& operator=(GeoNearestWalk&&) noexcept;
  ~GeoNearestWalk();

  // The next point, or nullopt when every point has been met.
  std::optional<GeoIndexPoint> next();

 private:
  friend class GeoIndex;
  struct Impl;
  explicit GeoNearestWalk(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Immutable once built; queries from any number of threads need no lock.
class GeoIndex {
 public:
  GeoIndex();
  GeoIndex(GeoIndex&&) noexcept;
  GeoIndex& operator=(GeoIndex&&) noexcept;
  ~GeoIndex();

  // From a list of points (a document may have several) and the segment's document count:
  // lats/lngs keep each document's first point, the tree holds every point. Points whose
  // document is at or past doc_count are left out of both. Points with a non-finite
  // coordinate are kept in lats/lngs but not in the tree (no rectangle can hold them).
  static GeoIndex build(std::span<const GeoIndexPoint> points, std::uint32_t doc_count);

  // From per-document coordinate lists and the documents that hold a point (the geopoint
  // column's presence bitmap). A document at exactly (0, 0) is a real point when present.
  // Lists shorter than doc_count are padded with 0.0; documents past them hold no point.
  static GeoIndex from_coordinates(std::vector<double> lats, std::vector<double> lngs,
                                   std::uint32_t doc_count, const Roaring& present);

  // Per-document first point (0.0 where none), doc_count entries each.
  const std::vector<double>& lats() const { return lats_; }
  const std::vector<double>& lngs() const { return lngs_; }
  std::uint64_t point_count() const { return point_count_; }
  // The documents with a point in the tree: those a nearest-first walk meets.
  const Roaring& tree_docs() const { return tree_docs_; }

  // Calls `visit` for every point inside the rectangle, borders included, in tree order.
  void for_each_in_rect(const GeoRect& rect,
                        const std::function<void(const GeoIndexPoint&)>& visit) const;
  std::vector<GeoIndexPoint> query_rect(const GeoRect& rect) const;
  // The documents of the points inside the rectangle.
  Roaring rect_docs(const GeoRect& rect) const;

  // Walks every point nearest-first from (lat, lng).
  GeoNearestWalk nearest(double lat, double lng) const;

  void shrink_to_fit();

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
  std::uint64_t point_count_ = 0;
  Roaring tree_docs_;
  std::vector<double> lats_;
  std::vector<double> lngs_;
};

using GeoMap = FieldMap<GeoIndex>;

// The index of a geopoint or geopoint[] column: a GeoPoint column through from_coordinates
// with its presence bitmap, a GeoPointArray column through build with every element.
// nullopt for other kinds and for a column without any point.
std::optional<GeoIndex> build_geo_index(const DocColumn& column, std::uint32_t doc_count);

}  // namespace halvex::index
