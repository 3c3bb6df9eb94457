// Writer and loader of "vectors.bin".
#include "persistence/vector_files.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "persistence/archive.hpp"
#include "persistence/schema/vectors_generated.h"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;

std::string vectors_path(const std::string& dir) {
  return (std::filesystem::path(dir) / "vectors.bin").string();
}

std::uint8_t metric_code(std::uint8_t b) { return b <= 1 ? b : 2; }

}  // namespace

Status write_vectors_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  if (!segment.vectors.empty()) {
    return fail(serialize_error("vector indexes cannot be archived by this build"));
  }
  return write_archive_file(vectors_path(seg_dir), 64, [&](flatbuffers::FlatBufferBuilder& fbb) {
    std::vector<flatbuffers::Offset<fb::VectorField>> fields;
    return fb::CreateVectorFields(fbb, fbb.CreateVector(fields));
  });
}

Result<std::vector<StoredVectorField>> load_vectors(const std::string& seg_dir) {
  auto payload = read_archive_file(vectors_path(seg_dir));
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::VectorFields>(*payload, "vectors.bin");
  if (!root) return fail(root.error());
  std::vector<StoredVectorField> out;
  if ((*root)->fields() == nullptr) return out;
  for (const fb::VectorField* f : *(*root)->fields()) {
    StoredVectorField v;
    v.field_id = f->field_id();
    v.vectors = copy_scalars(f->vectors());
    v.dimension = f->dimension();
    v.metric = metric_code(f->metric());
    v.graph_metric = metric_code(f->graph_metric());
    if (f->layers() != nullptr) {
      for (const fb::HnswLayer* l : *f->layers()) {
        v.layers.push_back(
            StoredHnswLayer{copy_scalars(l->neighbours()), copy_scalars(l->counts()), l->stride()});
      }
    }
    v.entry_point = f->entry_point();
    v.top_level = f->top_level();
    v.m = f->m();
    v.m0 = f->m0();
    v.ef_construction = f->ef_construction();
    if (f->rotation() != nullptr) {
      v.rotation.emplace(copy_scalars(f->rotation()->rotation()), f->rotation()->dimension());
    }
    if (f->codes() != nullptr) v.codes = copy_scalars(f->codes());
    if (f->norms() != nullptr) v.norms = copy_scalars(f->norms());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace halvex::persistence
