// Insertion into the vector index map.
#include "index/vector_slot.hpp"

#include <utility>

namespace halvex::index {

std::shared_ptr<const VectorIndex> insert_vector_index(VectorMap& map, std::uint16_t field_id,
                                                       std::shared_ptr<const VectorIndex> index) {
  auto& slot = map[field_id];
  std::swap(slot, index);
  return index;
}

}  // namespace halvex::index
