// Sort keys and geo distances of overlay hits, as one segment computes them.
#include "collection/overlay_sort_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/decay.hpp"
#include "search/hit_assembly.hpp"
#include "search/hit_compare.hpp"

namespace halvex::collection {
namespace {

// The points of a geopoint or geopoint[] value; none for other kinds.
std::vector<schema::LatLng> points_of(const schema::FieldValue* v) {
  if (v == nullptr) return {};
  if (const auto* p = std::get_if<schema::LatLng>(&v->v)) return {*p};
  if (const auto* list = std::get_if<std::vector<schema::LatLng>>(&v->v)) return *list;
  return {};
}

// The field value a decay reads, as a sort column gives it (floats truncated, saturating).
std::optional<std::int64_t> decay_input(const schema::FieldValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int32_t>(&v->v)) return *i;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  if (const auto* d = std::get_if<double>(&v->v)) return search::SortNumber{true, 0, *d}.as_i64();
  return std::nullopt;
}

std::uint64_t whole_metres(double metres) {
  // The negated test is also true for NaN, so NaN gives 0 here like zero and negatives and does
  // not reach the cast, which is undefined for it.
  if (!(metres > 0)) return 0;
  // The literal rounds to 2^64 as a double, so values from 2^64 up saturate here; casting them
  // would be undefined. Smaller ones are truncated: 1234.9 gives 1234.
  if (metres >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(metres);
}

}  // namespace

bool overlay_sort_keyed(std::span<const search::SortSpec> specs,
                        const DocumentJoinSort* join_sort) {
  return std::ranges::any_of(specs, [&](const search::SortSpec& s) {
    return s.as<search::SortSpec::Decay>() != nullptr || s.as<search::SortSpec::Geo>() != nullptr ||
           (join_sort != nullptr && *join_sort && s.as<search::SortSpec::Join>() != nullptr);
  });
}

void attach_overlay_sort_keys(search::SearchHit& hit, const schema::TypedDocument& d,
                              const schema::Schema& schema, std::span<const search::SortSpec> specs,
                              const DocumentJoinSort* join_sort, bool nearest_point) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Slot i belongs to specs[i]. Starting from NaN lets a clause that is skipped or matched by no
  // branch below keep its place without a key.
  hit.merge_sort_keys.assign(specs.size(), nan);
  boost::json::object metres;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const search::SortSpec& spec = specs[i];
    if (const auto* j = spec.as<search::SortSpec::Join>()) {
      // A pointer to an empty std::function counts as unset, as in overlay_sort_keyed; calling it
      // would throw.
      if (join_sort != nullptr && *join_sort) hit.merge_sort_keys[i] = (*join_sort)(*j, d);
    } else if (const auto* decay = spec.as<search::SortSpec::Decay>()) {
      hit.merge_sort_keys[i] =
          search::decay_value(decay->expr, decay_input(d.value_of(decay->expr.field_id)));
    } else if (const auto* geo = spec.as<search::SortSpec::Geo>()) {
      if (geo->field_id >= schema.fields.size()) continue;
      std::vector<schema::LatLng> points = points_of(d.value_of(geo->field_id));
      // Covers a missing value, a value of another kind and an empty list alike, and keeps front()
      // below valid.
      if (points.empty()) points.push_back({0.0, 0.0});
      const schema::LatLng* at = &points.front();
      if (nearest_point) {
        const auto key = [&](const schema::LatLng& p) {
          return search::geo_walk_distance(p.lat, p.lng, geo->lat, geo->lng);
        };
        for (const auto& p : points) {
          // The strict comparison keeps the earliest of equally near points.
          if (key(p) < key(*at)) at = &p;
        }
        hit.merge_sort_keys[i] = key(*at);
      } else {
        hit.merge_sort_keys[i] = search::geo_sort_distance(at->lat, at->lng, geo->lat, geo->lng);
      }
      // Measured from the point the key used, but by haversine: 1.2345 km is shown as 1234. Two
      // clauses on one field share this entry, and the later one stands.
      metres[schema.fields[geo->field_id].name] =
          whole_metres(search::haversine_km(geo->lat, geo->lng, at->lat, at->lng) * 1000.0);
    }
  }
  // Without a geo clause that got this far, the hit's distances are left as they were, not set to
  // an empty object.
  if (!metres.empty()) hit.geo_distance_meters = std::move(metres);
}

}  // namespace halvex::collection
