// vector_merge_order and sort_vector_hits.
#include "search/vector_merge.hpp"

#include <algorithm>
#include <cmath>

#include "search/vector_query.hpp"

namespace halvex::search {

// Derives from a request how its vector hits are ordered, and sorts hits that way.
// vector_merge_order parses vector_query again, so an invalid one also gives nullopt;
// sort_vector_hits passes the resulting order to vector_hit_before for each comparison.
std::optional<VectorMergeOrder> vector_merge_order(const SearchRequest& request,
                                                   const schema::Schema& schema) {
  if (!request.vector_query) return std::nullopt;
  auto spec = parse_vector_query(*request.vector_query, schema);
  if (!spec) return std::nullopt;
  return VectorMergeOrder{vector_field_distance(schema, spec->field_id), spec->k,
                          !request.q.empty() && request.q != "*"};
}

bool vector_hit_before(const SearchHit& a, const SearchHit& b, const VectorMergeOrder& order) {
  // Larger key first; nullopt for NaN or missing.
  const auto key = [&](const SearchHit& h) -> std::optional<float> {
    std::optional<float> v;
    if (order.hybrid) {
      if (h.hybrid_search_info) v = h.hybrid_search_info->rank_fusion_score;
    } else if (h.vector_distance) {
      // L2 is negated so the nearer hit has the larger key: 0.2 gives -0.2, ahead of -0.5.
      v = order.dist == schema::VecDist::L2 ? -*h.vector_distance : *h.vector_distance;
    }
    // A NaN key would break the strict weak ordering the sort requires.
    if (v && std::isnan(*v)) v.reset();
    return v;
  };
  const auto ka = key(a), kb = key(b);
  if (ka.has_value() != kb.has_value()) return ka.has_value();
  // Two missing keys compare as equal, keeping their input order.
  return ka && *ka > *kb;
}

void sort_vector_hits(std::vector<SearchHit>& hits, const VectorMergeOrder& order) {
  std::ranges::stable_sort(
      hits, [&](const SearchHit& a, const SearchHit& b) { return vector_hit_before(a, b, order); });
}

}  // namespace halvex::search
