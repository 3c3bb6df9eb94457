// Geo leaves over a field's GeoIndex: radius (rectangle, flat test, haversine) and box.
//
// The search rectangle of a radius is the circle's exact bounding box on the sphere: latitude
// +- the angular radius, longitude +- asin(sin r / cos lat), every longitude when the circle
// reaches a pole, and the wrapped side as a second rectangle when it crosses +-180 degrees.
// The flat test (squared degrees, longitude scaled by cos of the centre's latitude) accepts
// points inside 0.95 R and rejects points beyond 1.05 R without trigonometry, but only when
// its relative error, about tan(max latitude) * r + r^2, stays under 2 %; otherwise (large
// radii, high latitudes) every candidate gets the haversine test.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter/eval_geo.hpp"
#include "filter/leaf_ops.hpp"

namespace halvex::filter {
namespace {

constexpr double kRad = std::numbers::pi / 180.0;
constexpr double kDeg = 180.0 / std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDegreesPerKm = 0.008983111749910169;  // 1 / 111.32
// Widens the rectangle a little so that rounding never drops a point on the circle.
constexpr double kWindowSlack = 1e-9;
constexpr double kMaxFlatError = 0.02;

const index::GeoIndex* find_geo(const index::GeoMap& geo, std::uint16_t field) {
  const auto it = geo.find(field);
  return it == geo.end() ? nullptr : &it->second;
}

}  // namespace

Roaring geo_radius_bitmap(const FilterNode::GeoRadius& node, const index::GeoMap& geo) {
  const index::GeoIndex* idx = find_geo(geo, node.field);
  const double lat = node.lat;
  const double radius = node.radius_km;
  if (idx == nullptr || !std::isfinite(lat) || !std::isfinite(node.lng) || std::isnan(radius) ||
      radius < 0) {
    return {};
  }
  const double lng = std::remainder(node.lng, 360.0);
  const double r = radius / kEarthRadiusKm;  // angular radius, radians
  const double r_deg = r * kDeg * (1 + kWindowSlack) + kWindowSlack;
  const double c = std::cos(lat * kRad);

  // Longitude half-width; infinite when the circle holds a pole.
  double half_lng = kInf;
  if (std::abs(lat) + r_deg < 90.0) {
    half_lng = std::asin(std::min(1.0, std::sin(r) / std::abs(c))) * kDeg * (1 + kWindowSlack) +
               kWindowSlack;
  }
  index::GeoRect rects[2];
  int rect_count = 1;
  rects[0] = {lat - r_deg, lat + r_deg, -kInf, kInf};
  if (half_lng < 180.0) {
    rects[0].lng_min = lng - half_lng;
    rects[0].lng_max = lng + half_lng;
    if (lng + half_lng > 180.0) {
      rects[1] = {rects[0].lat_min, rects[0].lat_max, -180.0, lng + half_lng - 360.0};
      rect_count = 2;
    } else if (lng - half_lng < -180.0) {
      rects[1] = {rects[0].lat_min, rects[0].lat_max, lng - half_lng + 360.0, 180.0};
      rect_count = 2;
    }
  }

  const double max_lat = std::min(90.0, std::abs(lat) + r_deg);
  const bool flat_ok = max_lat < 89.0 && std::tan(max_lat * kRad) * r + r * r <= kMaxFlatError;
  const double inner = std::pow(0.95 * radius * kDegreesPerKm, 2);
  const double outer = std::pow(1.05 * radius * kDegreesPerKm, 2);

  Roaring out;
  for (int i = 0; i < rect_count; ++i) {
    idx->for_each_in_rect(rects[i], [&](const index::GeoIndexPoint& p) {
      if (flat_ok) {
        const double dlat = p.lat - lat;
        const double dlng = std::remainder(p.lng - lng, 360.0);
        const double d2 = dlat * dlat + (c * dlng) * (c * dlng);
        if (d2 <= inner) {
          out.add(p.doc);
          return;
        }
        if (!(d2 <= outer)) return;  // also NaN
      }
      if (haversine_km(lat, lng, p.lat, p.lng) <= radius) out.add(p.doc);
    });
  }
  return out;
}

Roaring geo_box_bitmap(const FilterNode::GeoBox& node, const index::GeoMap& geo) {
  const index::GeoIndex* idx = find_geo(geo, node.field);
  if (idx == nullptr) return {};
  const auto [lat_lo, lat_hi] = std::minmax(node.min_lat, node.max_lat);
  const auto [lng_lo, lng_hi] = std::minmax(node.min_lng, node.max_lng);
  return idx->rect_docs({lat_lo, lat_hi, lng_lo, lng_hi});  // NaN corners select nothing
}

}  // namespace halvex::filter
