// Haversine distance.
#include "filter/eval_geo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvex::filter {

double haversine_km(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double s_lat = std::sin((lat2 - lat1) * kRad / 2);
  const double s_lng = std::sin((lng2 - lng1) * kRad / 2);
  double a = s_lat * s_lat + std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * s_lng * s_lng;
  // Rounding can push `a` just past 1 for antipodal points; asin would give NaN.
  if (a > 1.0) a = 1.0;
  return 2.0 * std::asin(std::sqrt(a)) * kEarthRadiusKm;
}

}  // namespace halvex::filter
