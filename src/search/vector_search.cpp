// search_vectors: the flat scan and the HNSW walk over one segment's vector index.
#include "search/vector_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/log.hpp"
#include "filter/deferred_filter.hpp"
#include "index/index_segment.hpp"
#include "vector/distance.hpp"
#include "vector/hnsw.hpp"
#include "vector/vector_index.hpp"

namespace halvex::search {
namespace {

// Finds the documents of one segment whose vectors lie nearest a query vector. The query is given
// directly or read from a stored document, is scaled to unit length for cosine, and then goes one
// of two ways: a scan of a small filtered set, or a walk of the HNSW graph. Both turn raw scores
// into the values callers see, a distance for L2 and a similarity otherwise, so one threshold step
// at the end serves both.
constexpr std::string_view kSearchTarget = "halvex::search";

Error bad(std::string message) { return Error{ErrorKind::BadRequest, std::move(message), 0}; }

}  // namespace

bool vector_hit_before(const VectorHit& a, const VectorHit& b, schema::VecDist dist) {
  // NaN is settled before any value is compared: it compares false both ways, so it would seem
  // equal to every number and break the strict ordering a sort needs.
  const bool an = std::isnan(a.value), bn = std::isnan(b.value);
  if (an != bn) return bn;
  if (!an && a.value != b.value) {
    // For L2 0.5 comes before 0.9; for the other measures 0.9 comes before 0.5.
    return dist == schema::VecDist::L2 ? a.value < b.value : a.value > b.value;
  }
  return a.doc < b.doc;
}

std::optional<std::vector<float>> stored_vector(const index::IndexSegment& segment,
                                                std::uint16_t field_id, std::uint16_t dim,
                                                std::uint32_t doc) {
  const index::DocColumn* column = segment.docs.column(field_id);
  const auto* fa = column != nullptr ? column->as<index::DocColumn::FloatArray>() : nullptr;
  // A row is bounded by two neighbouring offsets, so the entry after the document's own must exist
  // too.
  if (fa == nullptr || !fa->presence.contains(doc) || std::size_t{doc} + 1 >= fa->offsets.size()) {
    return std::nullopt;
  }
  const std::uint32_t begin = fa->offsets[doc], end = fa->offsets[doc + 1];
  // The order of the tests matters: with end below begin the unsigned subtraction would wrap. With
  // dim 3, offsets 6 and 9 give elements 6 to 8.
  if (end < begin || end - begin != dim || end > fa->elements.size()) return std::nullopt;
  return std::vector<float>(fa->elements.begin() + begin, fa->elements.begin() + end);
}

Result<std::vector<VectorHit>> search_vectors(const VectorSearchSpec& spec,
                                              const index::IndexSegment& segment,
                                              const Roaring* filter_set,
                                              const filter::DeferredFilter* deferred,
                                              const Roaring* deleted) {
  const auto it = segment.vectors.find(spec.field_id);
  if (it == segment.vectors.end() || !it->second) {
    return fail(bad(fmt::format("No vector index found for field `{}`.", spec.field)));
  }
  const index::VectorIndex& vi = *it->second;
  std::vector<float> query = spec.vector;
  if (spec.id) {
    const auto doc = segment.find_document(*spec.id);
    // A deleted document gets the same error as an unknown id.
    if (!doc || (deleted != nullptr && deleted->contains(*doc))) {
      return fail(bad(fmt::format("Document `{}` not found for vector lookup.", *spec.id)));
    }
    auto values = vi.present.contains(*doc) ? stored_vector(segment, spec.field_id, vi.dim, *doc)
                                            : std::nullopt;
    if (!values) {
      return fail(
          bad(fmt::format("Document `{}` has no vector in field `{}`. The document may "
                          "not have a vector, or the vector index is empty.",
                          *spec.id, spec.field)));
    }
    query = std::move(*values);
  }
  // A given ef is capped at 1048576; without one it is k but at least 100, so k=10 gives 100 and
  // k=250 gives 250.
  const std::size_t ef = spec.ef
                             ? static_cast<std::size_t>(std::min<std::uint64_t>(*spec.ef, 1u << 20))
                             : static_cast<std::size_t>(std::max<std::uint64_t>(spec.k, 100));
  const std::size_t k = static_cast<std::size_t>(spec.k);
  if (vi.vec_dist == schema::VecDist::Cosine) {
    float s = 0;
    for (float v : query) s += v * v;
    // A zero vector stays as it is, which avoids dividing by zero. (3, 4) has s = 25 and becomes
    // (0.6, 0.8).
    if (s > 0) {
      const float len = std::sqrt(s);
      for (float& v : query) v /= len;
    }
  }
  std::vector<VectorHit> hits;
  // The comparison is strict: with a cutoff of 1000, a set of 999 documents is scanned and one of
  // 1000 goes to the graph.
  const bool flat = spec.flat_search_cutoff && filter_set != nullptr &&
                    filter_set->cardinality() < *spec.flat_search_cutoff;
  if (flat) {
    log::debug(kSearchTarget,
               "vector search using brute-force flat scan (filtered set below cutoff)");
    const std::size_t len = std::min<std::size_t>(vi.dim, query.size());
    const Roaring scan = *filter_set & vi.present;
    for (std::uint32_t doc : scan) {
      if (std::size_t{doc + 1} * vi.dim > vi.vectors.size()) continue;
      if (deferred != nullptr && !deferred->matches(doc)) continue;
      const float* row = vi.row(doc);
      float v = 0;
      if (vi.vec_dist == schema::VecDist::L2) {
        v = std::sqrt(vector::squared_l2(query.data(), row, len));
      } else {
        v = len == 0 ? -0.0f : vector::dot_product(query.data(), row, len);
      }
      hits.push_back({doc, v});
    }
    std::stable_sort(hits.begin(), hits.end(), [&](const VectorHit& a, const VectorHit& b) {
      return vector_hit_before(a, b, vi.vec_dist);
    });
    // Cut only after the sort, so the k best remain and not the k lowest document numbers.
    if (hits.size() > k) hits.resize(k);
  } else {
    log::debug(kSearchTarget, fmt::format("vector search using CPU HNSW (ef_search={})", ef));
    // The graph search gets a bare pointer with no length, so a query of another size must stop
    // here; the result is empty, not an error.
    if (query.size() != vi.dim) return hits;
    const vector::GraphView view{&vi.graph, vi.vectors.data(), vi.dim, vi.metric};
    const std::vector<vector::Neighbour> found =
        vector::knn_search(view, query.data(), k, ef, filter_set);
    for (const vector::Neighbour& n : found) {
      if (hits.size() >= k) break;
      if (!vi.present.contains(n.node)) continue;
      // With a filter set, the deleted set is not consulted at all.
      if (filter_set != nullptr ? !filter_set->contains(n.node)
                                : deleted != nullptr && deleted->contains(n.node)) {
        continue;
      }
      if (deferred != nullptr && !deferred->matches(n.node)) continue;
      // The graph's distances become the values the flat scan gives: a squared L2 of 9 becomes 3,
      // a negated product of -0.8 becomes 0.8.
      const float v = vi.metric == schema::VecDist::L2 ? std::sqrt(n.distance) : -n.distance;
      hits.push_back({n.node, v});
    }
  }
  if (spec.distance_threshold) {
    const float t = *spec.distance_threshold;
    // The threshold itself passes: at 0.5, L2 keeps 0.5 and drops 0.6. NaN never passes.
    std::erase_if(hits, [&](const VectorHit& h) {
      if (std::isnan(h.value)) return true;
      return vi.vec_dist == schema::VecDist::L2 ? !(h.value <= t) : !(h.value >= t);
    });
  }
  return hits;
}

}  // namespace halvex::search
