// Nearest-neighbour search of one segment: graph or flat scan, filters, deletions, threshold.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <vector>

#include "common/result.hpp"
#include "search/vector_query.hpp"

namespace halvex::index {
struct IndexSegment;
struct VectorIndex;
}  // namespace halvex::index
namespace halvex::filter {
class DeferredFilter;
}

namespace halvex::search {

// A result: document number and value (cosine similarity, dot product or l2 distance).
struct VectorHit {
  std::uint32_t doc = 0;
  float value = 0;
};

// Best first; NaN values last, ties by document number.
bool vector_hit_before(const VectorHit& a, const VectorHit& b, schema::VecDist dist);

// `filter_set` excludes deleted documents already; `deleted` applies without it.
Result<std::vector<VectorHit>> search_vectors(const VectorSearchSpec& spec,
                                              const index::IndexSegment& segment,
                                              const Roaring* filter_set,
                                              const filter::DeferredFilter* deferred,
                                              const Roaring* deleted);

// The query vector of the document form: the document's stored values as written (not
// normalised), or nullopt when `doc` has no vector in the field.
std::optional<std::vector<float>> stored_vector(const index::IndexSegment& segment,
                                                std::uint16_t field_id, std::uint16_t dim,
                                                std::uint32_t doc);

}  // namespace halvex::search
