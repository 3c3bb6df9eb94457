// Writer and loader of "geo.bin".
#include "persistence/geo_files.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "persistence/archive.hpp"
#include "persistence/schema/geo_generated.h"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;

// Stores the coordinates of a segment's geo fields in one archive and reads them back as plain
// lists. The writer puts each field's latitudes and longitudes in two parallel vectors; the loader
// verifies the archive, copies both out and checks that they match in length.
std::string geo_path(const std::string& dir) {
  return (std::filesystem::path(dir) / "geo.bin").string();
}

}  // namespace

Status write_geo_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  std::size_t hint = 64;
  // Allows eight bytes per coordinate plus 64 per field: 1000 points add 8 * 2000 + 64 = 16064.
  for (const auto& [id, g] : segment.geo) hint += 8 * (g.lats().size() + g.lngs().size()) + 64;
  return write_archive_file(geo_path(seg_dir), hint, [&](flatbuffers::FlatBufferBuilder& fbb) {
    std::vector<flatbuffers::Offset<fb::GeoField>> fields;
    for (const auto& [id, g] : segment.geo) {
      // Both vectors must be complete before the field table that refers to them is started.
      auto lats = add_scalars(fbb, g.lats());
      auto lngs = add_scalars(fbb, g.lngs());
      fields.push_back(fb::CreateGeoField(fbb, id, lats, lngs));
    }
    return fb::CreateGeoFields(fbb, fbb.CreateVector(fields));
  });
}

Result<std::vector<StoredGeoField>> load_geo(const std::string& seg_dir) {
  auto payload = read_archive_file(geo_path(seg_dir));
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::GeoFields>(*payload, "geo.bin");
  if (!root) return fail(root.error());
  std::vector<StoredGeoField> out;
  if ((*root)->fields() == nullptr) return out;
  for (const fb::GeoField* f : *(*root)->fields()) {
    StoredGeoField g{f->field_id(), copy_scalars(f->latitudes()), copy_scalars(f->longitudes())};
    // Position i in both lists describes one point, so unequal lengths leave coordinates without a
    // partner and the load fails.
    if (g.lats.size() != g.lngs.size()) {
      return fail(archive_error(fmt::format("geo field {}: {} latitudes but {} longitudes",
                                            g.field_id, g.lats.size(), g.lngs.size())));
    }
    // Fields stay in file order, and a repeated id is kept as a separate entry.
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace halvex::persistence
