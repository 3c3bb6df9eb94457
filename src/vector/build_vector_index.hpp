// The vector index of one field of a new segment, built from its document store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "index/doc_store.hpp"
#include "schema/field_def.hpp"
#include "vector/vector_index.hpp"

namespace halvex::vector {

// True for a float[] field with num_dim above 0.
bool is_vector_field(const schema::FieldDef& field);

// Rows of `store` holding exactly `dim` values in column `field_id`.
Roaring vector_presence(const index::DocStore& store, std::uint16_t field_id, std::uint16_t dim);

// The guard's limit in bytes (default 16 GiB); 0 restores the default.
void set_max_vector_memory_bytes(std::uint64_t bytes);
std::uint64_t max_vector_memory_bytes();

// The field's index, or nullopt when the guard or an allocation failure skips it (ERROR event).
std::shared_ptr<const index::VectorIndex> build_vector_index(const schema::FieldDef& field,
                                                             std::uint16_t field_id,
                                                             const index::DocStore& store,
                                                             std::uint32_t doc_count);

}  // namespace halvex::vector
