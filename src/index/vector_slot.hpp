// The vector indexes of a segment, keyed by field id. VectorIndex (matrix, HNSW graph and
// quantiser of one vector field) is defined by the vector index code; the segment holds each
// behind a shared pointer so it needs only this declaration.
#pragma once

#include <cstdint>
#include <memory>

#include "index/filter_indexes.hpp"

namespace halvex::index {

struct VectorIndex;

using VectorMap = FieldMap<std::shared_ptr<const VectorIndex>>;

// Puts `index` under `field_id`; returns the index it replaces (null when none).
std::shared_ptr<const VectorIndex> insert_vector_index(VectorMap& map, std::uint16_t field_id,
                                                       std::shared_ptr<const VectorIndex> index);

}  // namespace halvex::index
