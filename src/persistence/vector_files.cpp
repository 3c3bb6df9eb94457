// Writer and loader of "vectors.bin".
#include "persistence/vector_files.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "persistence/archive.hpp"
#include "persistence/schema/vectors_generated.h"
#include "vector/build_vector_index.hpp"
#include "vector/vector_index.hpp"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;

// Stores a segment's vector indexes and brings them back without building the graph again. Loading
// takes two calls: load_vectors copies the record into plain StoredVectorField values, and
// to_vector_index then checks one of them against the segment's documents and moves its lists into
// a VectorIndex. The size and range checks live in the second call, so a StoredVectorField has not
// yet been compared with the document count. Document presence is not stored and is worked out
// again from the documents.
std::string vectors_path(const std::string& dir) {
  return (std::filesystem::path(dir) / "vectors.bin").string();
}

// Folds any byte above 1 into 2 (7 becomes 2), so the casts to VecDist in to_vector_index only
// meet 0, 1 or 2 for a field read by load_vectors.
std::uint8_t metric_code(std::uint8_t b) { return b <= 1 ? b : 2; }

}  // namespace

Status write_vectors_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  return write_archive_file(vectors_path(seg_dir), 64, [&](flatbuffers::FlatBufferBuilder& fbb) {
    std::vector<flatbuffers::Offset<fb::VectorField>> fields;
    for (const auto& [field_id, vi] : segment.vectors) {
      // A field whose index pointer is null gets no entry, so it does not appear in the loaded
      // list.
      if (!vi) continue;
      const index::HnswGraph& g = vi->graph;
      std::vector<flatbuffers::Offset<fb::HnswLayer>> layers;
      for (const index::HnswLayer& l : g.layers) {
        layers.push_back(fb::CreateHnswLayer(fbb, fbb.CreateVector(l.neighbours),
                                             fbb.CreateVector(l.counts),
                                             static_cast<std::uint32_t>(l.stride)));
      }
      const auto vectors = fbb.CreateVector(vi->vectors);
      const auto layer_list = fbb.CreateVector(layers);
      // A null offset stands for an absent part. Rotation, codes and norms keep it unless the
      // index has them, and the add calls below are then skipped.
      flatbuffers::Offset<fb::QuantizerRotation> rotation;
      if (vi->quantizer && vi->quantizer->rotation) {
        rotation = fb::CreateQuantizerRotation(fbb, fbb.CreateVector(*vi->quantizer->rotation),
                                               vi->quantizer->dim);
      }
      flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> codes;
      if (vi->codes) codes = fbb.CreateVector(*vi->codes);
      flatbuffers::Offset<flatbuffers::Vector<float>> norms;
      if (vi->norms) norms = fbb.CreateVector(*vi->norms);
      // From here to Finish the table is open and FlatBuffers allows no other vector or table to
      // be started, which is why every nested part was created above.
      fb::VectorFieldBuilder b(fbb);
      b.add_field_id(field_id);
      b.add_vectors(vectors);
      b.add_dimension(vi->dim);
      b.add_metric(static_cast<std::uint8_t>(vi->vec_dist));
      b.add_graph_metric(static_cast<std::uint8_t>(vi->metric));
      b.add_layers(layer_list);
      // Left out for a graph with no entry point, so the loader sees nullopt and does not mistake
      // it for node 0.
      if (g.entry_point) b.add_entry_point(*g.entry_point);
      b.add_top_level(static_cast<std::uint32_t>(g.max_level));
      b.add_m(static_cast<std::uint32_t>(g.m));
      b.add_m0(static_cast<std::uint32_t>(g.m0));
      b.add_ef_construction(static_cast<std::uint32_t>(g.ef_construction));
      if (!rotation.IsNull()) b.add_rotation(rotation);
      if (!codes.IsNull()) b.add_codes(codes);
      if (!norms.IsNull()) b.add_norms(norms);
      fields.push_back(b.Finish());
    }
    return fb::CreateVectorFields(fbb, fbb.CreateVector(fields));
  });
}

Result<std::shared_ptr<const index::VectorIndex>> to_vector_index(StoredVectorField stored,
                                                                  const index::DocStore& docs) {
  const auto bad = [&](std::string_view what) {
    return fail(Error{ErrorKind::InvalidData,
                      fmt::format("vectors.bin: field {}: {}", stored.field_id, what)});
  };
  // Both counts are widened to 64 bits before they are multiplied. As 16-bit values promoted to
  // int, a dimension of 65535 squared would overflow.
  const std::uint64_t n = docs.doc_count;
  const std::uint64_t dim = stored.dimension;
  // Vectors lie end to end, one row for each document: 3 documents of dimension 4 need exactly 12
  // floats.
  if (stored.vectors.size() != n * dim) return bad("vectors are not doc_count x dimension");
  auto vi = std::make_shared<index::VectorIndex>();
  vi->dim = stored.dimension;
  vi->vec_dist = static_cast<schema::VecDist>(stored.metric);
  vi->metric = static_cast<schema::VecDist>(stored.graph_metric);
  vi->graph.max_level = stored.top_level;
  vi->graph.m = stored.m;
  vi->graph.m0 = stored.m0;
  vi->graph.ef_construction = stored.ef_construction;
  // An entry point and layers come together or not at all. Levels count from 0, so a top level of
  // 2 needs 3 layers.
  if (stored.entry_point) {
    if (*stored.entry_point >= n) return bad("entry point out of range");
    if (stored.layers.empty()) return bad("entry point without layers");
    if (stored.top_level + 1 != stored.layers.size()) return bad("top level does not match layers");
  } else if (!stored.layers.empty()) {
    return bad("layers without an entry point");
  }
  vi->graph.entry_point = stored.entry_point;
  for (StoredHnswLayer& l : stored.layers) {
    // Counts are 16-bit numbers, so a row wider than 0xFFFF could not have its full length
    // recorded.
    if (l.stride == 0 || l.stride > 0xFFFF) return bad("bad layer stride");
    // These sizes must hold before the loop below, which indexes both lists without further bounds
    // checks.
    if (l.counts.size() != n || l.neighbours.size() != n * l.stride) {
      return bad("layer sizes do not match doc_count");
    }
    for (std::uint64_t v = 0; v < n; ++v) {
      if (l.counts[v] > l.stride) return bad("neighbour count above stride");
      // Row v starts at v * stride, and only its first counts[v] slots are in use. With stride 4,
      // node 2 and a count of 3, slots 8, 9 and 10 are checked, and slot 11 is ignored.
      for (std::uint64_t i = 0; i < l.counts[v]; ++i) {
        if (l.neighbours[v * l.stride + i] >= n) return bad("neighbour out of range");
      }
    }
    vi->graph.layers.push_back(
        index::HnswLayer{std::move(l.neighbours), std::move(l.counts), l.stride});
  }
  if (stored.rotation) {
    // The matrix is stored flat, so dimension 4 needs 16 floats.
    if (stored.rotation->first.size() != dim * dim) return bad("rotation is not dim x dim");
    vi->quantizer = index::BinaryQuantizer{
        std::make_shared<const std::vector<float>>(std::move(stored.rotation->first)),
        stored.rotation->second};
  }
  if (stored.codes) {
    // One bit for each dimension, rounded up to whole bytes per document: dimension 10 takes 2
    // bytes, so 3 documents take 6.
    if (stored.codes->size() != n * ((dim + 7) / 8)) return bad("codes do not match doc_count");
    vi->codes = std::move(stored.codes);
  }
  if (stored.norms) {
    if (stored.norms->size() != n) return bad("norms do not match doc_count");
    vi->norms = std::move(stored.norms);
  }
  vi->vectors = std::move(stored.vectors);
  // Derived from the documents because the record has a row for every document and no mark of
  // which rows hold a real vector.
  vi->present = vector::vector_presence(docs, stored.field_id, stored.dimension);
  return std::shared_ptr<const index::VectorIndex>(std::move(vi));
}

Result<std::vector<StoredVectorField>> load_vectors(const std::string& seg_dir) {
  auto payload = read_archive_file(vectors_path(seg_dir));
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::VectorFields>(*payload, "vectors.bin");
  if (!root) return fail(root.error());
  std::vector<StoredVectorField> out;
  // A record without a field list is valid and gives an empty result, not an error.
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
    // The optional parts are set only when the record has them, so an absent list stays distinct
    // from one stored with no elements.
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
