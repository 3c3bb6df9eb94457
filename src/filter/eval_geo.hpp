// Great-circle distance shared by the geo filters of segments, deferred checks and documents.
#pragma once

namespace halvex::filter {

inline constexpr double kEarthRadiusKm = 6371.0;
// Kilometres per degree of latitude (and of longitude on the equator).
inline constexpr double kKmPerDegree = 111.32;

// Great-circle distance in kilometres between two (latitude, longitude) points in degrees,
// by the haversine formula on a sphere of kEarthRadiusKm. NaN when a coordinate is NaN, so a
// test `distance <= radius` never holds for it.
double haversine_km(double lat1, double lng1, double lat2, double lng2);

}  // namespace halvex::filter
