// Merge order of vector and hybrid hits from several segments or the overlay.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "schema/field_type.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

struct VectorMergeOrder {
  schema::VecDist dist = schema::VecDist::Cosine;
  std::uint64_t k = 100;
  bool hybrid = false;  // a text query as well: hits carry fusion scores
};

// The order of a request with a valid vector_query; nullopt without one.
std::optional<VectorMergeOrder> vector_merge_order(const SearchRequest& request,
                                                   const schema::Schema& schema);

// Whether `a` goes before `b` in the order of sort_vector_hits.
bool vector_hit_before(const SearchHit& a, const SearchHit& b, const VectorMergeOrder& order);

// Stable: vector hits by `vector_distance` in the metric's direction, hybrid hits by fusion
// score, highest first; NaN and missing values last.
void sort_vector_hits(std::vector<SearchHit>& hits, const VectorMergeOrder& order);

}  // namespace halvex::search
