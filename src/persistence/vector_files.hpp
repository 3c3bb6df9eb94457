// "vectors.bin": the vector indexes of a segment (vectors, HNSW graph, quantiser output).
//
// A container file whose payload is one FlatBuffers record (schema/vectors.fbs):
//   VectorFields { fields: [ VectorField ] }
//   VectorField  { field_id: u16, vectors: [f32], dimension: u16, metric: u8,
//                  graph_metric: u8, layers: [ { neighbours: [u32], counts: [u16],
//                  stride: u32 } ], entry_point: optional u32, top_level: u32, m: u32,
//                  m0: u32, ef_construction: u32, rotation: optional { rotation: [f32],
//                  dimension: u16 }, codes: optional bytes, norms: optional [f32] }
//
// The loader reads the record into StoredVectorField values; to_vector_index checks one
// against the segment (sizes, neighbour numbers, counts) and makes the index without a rebuild.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "index/doc_store.hpp"
#include "index/index_segment.hpp"

namespace halvex::persistence {

struct StoredHnswLayer {
  std::vector<std::uint32_t> neighbours;
  std::vector<std::uint16_t> counts;
  std::uint64_t stride = 0;
};

struct StoredVectorField {
  std::uint16_t field_id = 0;
  std::vector<float> vectors;
  std::uint16_t dimension = 0;
  std::uint8_t metric = 0;        // 0 cosine, 1 ip, 2 l2 (any other byte reads as 2)
  std::uint8_t graph_metric = 0;  // likewise
  std::vector<StoredHnswLayer> layers;
  std::optional<std::uint32_t> entry_point;
  std::uint64_t top_level = 0;
  std::uint64_t m = 16;
  std::uint64_t m0 = 32;
  std::uint64_t ef_construction = 200;
  std::optional<std::pair<std::vector<float>, std::uint16_t>> rotation;
  std::optional<std::vector<std::uint8_t>> codes;
  std::optional<std::vector<float>> norms;
};

Status write_vectors_file(const index::IndexSegment& segment, const std::string& seg_dir);

// The entries in stored order.
Result<std::vector<StoredVectorField>> load_vectors(const std::string& seg_dir);

// The field's index over `docs`; InvalidData when the stored record does not fit the segment.
Result<std::shared_ptr<const index::VectorIndex>> to_vector_index(StoredVectorField stored,
                                                                  const index::DocStore& docs);

}  // namespace halvex::persistence
