// GeoIndex: a bulk-loaded Boost.Geometry R*-tree (16 entries per node) of cartesian points
// (latitude, longitude) in degrees, each carrying its document number.
#include "index/geo_index.hpp"

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cmath>
#include <utility>

namespace halvex::index {
namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using Point = bg::model::point<double, 2, bg::cs::cartesian>;
using Box = bg::model::box<Point>;
using Value = std::pair<Point, std::uint32_t>;
using RTree = bgi::rtree<Value, bgi::rstar<16>>;

// Coordinate 0 is the latitude and 1 the longitude, the order in which every Point in this file is
// built.
GeoIndexPoint to_point(const Value& v) {
  return {bg::get<0>(v.first), bg::get<1>(v.first), v.second};
}

bool finite(double lat, double lng) { return std::isfinite(lat) && std::isfinite(lng); }

}  // namespace

// Completed here, before the constructors, moves and destructor below, since a unique_ptr needs
// the full type to destroy what it owns.
struct GeoIndex::Tree {
  RTree rtree;
};

// Both iterators refer into the index's tree, so a walk must not be used after that index is gone.
struct GeoNearestWalk::Impl {
  RTree::const_query_iterator it;
  RTree::const_query_iterator end;
};

GeoNearestWalk::GeoNearestWalk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeoNearestWalk::GeoNearestWalk(GeoNearestWalk&&) noexcept = default;
GeoNearestWalk& GeoNearestWalk::operator=(GeoNearestWalk&&) noexcept = default;
GeoNearestWalk::~GeoNearestWalk() = default;

std::optional<GeoIndexPoint> GeoNearestWalk::next() {
  // impl_ is null in a moved-from walk and in one made from an index without a tree; both simply
  // report the end.
  if (!impl_ || impl_->it == impl_->end) return std::nullopt;
  // Copied out before the iterator moves on to the next neighbour.
  GeoIndexPoint p = to_point(*impl_->it);
  ++impl_->it;
  return p;
}

GeoIndex::GeoIndex() : tree_(std::make_unique<Tree>()) {}
GeoIndex::GeoIndex(GeoIndex&&) noexcept = default;
GeoIndex& GeoIndex::operator=(GeoIndex&&) noexcept = default;
GeoIndex::~GeoIndex() = default;

// A document may have several points: the tree takes each finite one, while lats_ and lngs_ hold
// only its first. With (1, 2) and (3, 4) for document 3, the arrays hold 1 and 2, point_count_
// grows by 2 and tree_docs_ gains one member.
GeoIndex GeoIndex::build(std::span<const GeoIndexPoint> points, std::uint32_t doc_count) {
  GeoIndex out;
  out.lats_.assign(doc_count, 0.0);
  out.lngs_.assign(doc_count, 0.0);
  Roaring seen;
  std::vector<Value> values;
  values.reserve(points.size());
  for (const GeoIndexPoint& p : points) {
    // The coordinate arrays have doc_count slots, so a larger number would write past their end.
    if (p.doc >= doc_count) continue;
    if (seen.addChecked(p.doc)) {
      out.lats_[p.doc] = p.lat;
      out.lngs_[p.doc] = p.lng;
    }
    // NaN and infinite coordinates stay out of the tree, where they would upset its box
    // comparisons; the arrays may still hold them.
    if (finite(p.lat, p.lng)) {
      values.emplace_back(Point(p.lat, p.lng), p.doc);
      out.tree_docs_.add(p.doc);
    }
  }
  out.point_count_ = values.size();
  // The range constructor bulk-loads (packing), which beats single inserts by far.
  if (!values.empty()) out.tree_->rtree = RTree(values.begin(), values.end());
  return out;
}

GeoIndex GeoIndex::from_coordinates(std::vector<double> lats, std::vector<double> lngs,
                                    std::uint32_t doc_count, const Roaring& present) {
  GeoIndex out;
  // Taken before the resize, so that documents padded with 0, 0 are not indexed as real points.
  // With 3 coordinates and a doc_count of 5, documents 3 and 4 stay out of the tree even if
  // `present` lists them.
  const std::size_t known = std::min({lats.size(), lngs.size(), std::size_t{doc_count}});
  lats.resize(doc_count, 0.0);
  lngs.resize(doc_count, 0.0);
  std::vector<Value> values;
  values.reserve(present.cardinality());
  for (const std::uint32_t doc : present) {
    // Members come in ascending order, so all later ones are out of range too.
    if (doc >= known) break;
    if (finite(lats[doc], lngs[doc])) {
      values.emplace_back(Point(lats[doc], lngs[doc]), doc);
      out.tree_docs_.add(doc);
    }
  }
  out.point_count_ = values.size();
  if (!values.empty()) out.tree_->rtree = RTree(values.begin(), values.end());
  out.lats_ = std::move(lats);
  out.lngs_ = std::move(lngs);
  return out;
}

void GeoIndex::for_each_in_rect(const GeoRect& rect,
                                const std::function<void(const GeoIndexPoint&)>& visit) const {
  // The negated comparisons also reject NaN bounds. A rectangle from longitude 170 to -170 counts
  // as inverted and visits nothing, so a caller crossing that line has to split it.
  if (!tree_ || !(rect.lat_min <= rect.lat_max) || !(rect.lng_min <= rect.lng_max)) return;
  const Box box(Point(rect.lat_min, rect.lng_min), Point(rect.lat_max, rect.lng_max));
  // covered_by includes the borders (intersects would too, but covered_by says what we mean).
  for (auto it = tree_->rtree.qbegin(bgi::covered_by(box)); it != tree_->rtree.qend(); ++it) {
    visit(to_point(*it));
  }
}

std::vector<GeoIndexPoint> GeoIndex::query_rect(const GeoRect& rect) const {
  std::vector<GeoIndexPoint> out;
  for_each_in_rect(rect, [&](const GeoIndexPoint& p) { out.push_back(p); });
  return out;
}

// The bitmap merges documents with several points inside, which query_rect returns once per point.
Roaring GeoIndex::rect_docs(const GeoRect& rect) const {
  Roaring out;
  for_each_in_rect(rect, [&](const GeoIndexPoint& p) { out.add(p.doc); });
  return out;
}

GeoNearestWalk GeoIndex::nearest(double lat, double lng) const {
  auto impl = std::make_unique<GeoNearestWalk::Impl>();
  if (!tree_) return GeoNearestWalk(nullptr);
  const auto& t = tree_->rtree;
  if (!t.empty() && finite(lat, lng)) {
    // Asking for as many neighbours as there are points lets the walk reach every one, closest
    // first, as next() is called. Distance is plain cartesian in degrees, not metres on the globe.
    impl->it = t.qbegin(bgi::nearest(Point(lat, lng), static_cast<unsigned>(t.size())));
    impl->end = t.qend();
  } else {
    // Starts at the end, so the first next() answers nullopt.
    impl->it = t.qend();
    impl->end = t.qend();
  }
  return GeoNearestWalk(std::move(impl));
}

void GeoIndex::shrink_to_fit() {
  lats_.shrink_to_fit();
  lngs_.shrink_to_fit();
  tree_docs_.runOptimize();
  tree_docs_.shrinkToFit();
}

// Array columns are flattened to one point per element, single-point columns pass their coordinate
// arrays on as copies, and any other kind gives nullopt.
std::optional<GeoIndex> build_geo_index(const DocColumn& column, std::uint32_t doc_count) {
  if (const auto* c = column.as<DocColumn::GeoPoint>()) {
    if (c->presence.isEmpty()) return std::nullopt;
    return GeoIndex::from_coordinates(c->lats, c->lngs, doc_count, c->presence);
  }
  const auto* c = column.as<DocColumn::GeoPointArray>();
  if (c == nullptr || c->presence.isEmpty()) return std::nullopt;
  std::vector<GeoIndexPoint> points;
  // Offsets hold one entry more than there are documents: {0, 2, 2, 3} describes three, the second
  // without points. The inner test keeps an empty list from wrapping below zero.
  const std::size_t docs =
      std::min<std::size_t>(doc_count, c->offsets.size() - (c->offsets.empty() ? 0 : 1));
  for (std::size_t d = 0; d < docs; ++d) {
    const std::size_t end =
        std::min<std::size_t>({c->offsets[d + 1], c->lats.size(), c->lngs.size()});
    for (std::size_t e = c->offsets[d]; e < end; ++e) {
      points.push_back({c->lats[e], c->lngs[e], static_cast<std::uint32_t>(d)});
    }
  }
  // Documents can be present with empty arrays only, which leaves nothing to index.
  if (points.empty()) return std::nullopt;
  return GeoIndex::build(points, doc_count);
}

}  // namespace halvex::index
