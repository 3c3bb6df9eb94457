// "geo.bin": the per-document coordinates of every geopoint field of a segment.
//
// A container file whose payload is one FlatBuffers record (schema/geo.fbs):
//   GeoFields { fields: [ { field_id: u16, latitudes: [f64], longitudes: [f64] } ] }
// One latitude and one longitude per document number: the document's first point, 0.0 where
// it has none. The R*-tree is not stored; the segment loader rebuilds it. The file is
// required; the reader verifies the archive and that both lists have the same length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "index/index_segment.hpp"

namespace halvex::persistence {

struct StoredGeoField {
  std::uint16_t field_id = 0;
  std::vector<double> lats;
  std::vector<double> lngs;
};

Status write_geo_file(const index::IndexSegment& segment, const std::string& seg_dir);

// The entries in stored order.
Result<std::vector<StoredGeoField>> load_geo(const std::string& seg_dir);

}  // namespace halvex::persistence
