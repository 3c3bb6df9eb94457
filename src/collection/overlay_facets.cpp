// overlay_facets: the overlay's documents counted as the bundle's newest segment would count them.
#include "collection/overlay_facets.hpp"

#include <limits>

#include "collection/overlay_merge.hpp"
#include "collection/request_joins.hpp"
#include "search/document_facets.hpp"
#include "search/facet_by.hpp"
#include "search/hybrid_ranking.hpp"

namespace halvex::collection {

// Returns two callbacks that hold references to the arguments and do their work when called. The
// first yields the overlay slots the search selected, as a bitmap; the second takes such a bitmap
// and counts facets over those documents. Slots may have gaps while the counting code takes a
// gapless list, so the second translates between the two numberings.
search::ExtraFacets overlay_facets(const Overlay& overlay, const schema::Schema& schema,
                                   const search::SearchRequest& request,
                                   const filter::FilterNode* filter,
                                   const filter::JoinDocumentMatcher* join,
                                   const RequestJoins* joins) {
  search::ExtraFacets out;
  out.candidates = [&overlay, &schema, &request, filter, join](const search::HybridExtra* extra) {
    Roaring set;
    if (!request.vector_query) {
      const std::vector<std::uint32_t> positions =
          overlay_match_positions(overlay, schema, request, filter, join);
      // A vector query without the merge's results leaves the set empty, so no overlay document is
      // counted.
      set.addMany(positions.size(), positions.data());
    } else if (extra != nullptr) {
      // The overlay's results among the bundle's: fused ones for a hybrid query.
      if (request.q.empty() || request.q == "*") {
        for (const search::VectorHit& h : extra->hits) set.add(h.doc);
      } else {
        for (const search::DocScore& d : extra->fused) set.add(d.doc);
      }
    }
    return set;
  };
  out.count = [&overlay, &schema, &request, joins](
                  const Roaring& candidates, const std::optional<search::FacetSamplePlace>& place) {
    std::vector<index::FacetCounts> counts;
    if (!request.facet_by || overlay.doc_count() == 0) return counts;
    // A facet_by that does not parse yields no counts here rather than an error.
    auto facet_by = search::parse_facet_by(*request.facet_by, schema);
    if (!facet_by) return counts;
    // The documents without the overlay's empty slots, and the candidates renumbered to match
    // (the order, and so any sampling, is kept).
    std::vector<const schema::TypedDocument*> docs;
    docs.reserve(overlay.doc_count());
    std::vector<std::uint32_t> dense;
    // Without empty slots a position already equals its index in docs, so the candidates are used
    // as they are.
    const bool holes = overlay.slot_count() != overlay.doc_count();
    if (holes) dense.assign(overlay.slot_count(), UINT32_MAX);
    overlay.for_each_doc([&](std::size_t p, const schema::TypedDocument& d) {
      // Slots A, empty, B give dense values 0, UINT32_MAX, 1, so candidate 2 becomes 1.
      if (holes) dense[p] = static_cast<std::uint32_t>(docs.size());
      docs.push_back(&d);
    });
    Roaring renumbered;
    if (holes) {
      for (const std::uint32_t c : candidates) {
        // Drops candidates beyond the slots or on an empty one, which have no entry in docs.
        if (c < dense.size() && dense[c] != UINT32_MAX) renumbered.add(dense[c]);
      }
    }
    const Roaring& chosen = holes ? renumbered : candidates;
    counts = search::compute_document_facets(request, facet_by->fields, docs, chosen, schema,
                                             place);
    // Reference facets use the same docs and chosen numbering, and their counts follow those of
    // the request's own fields.
    if (joins != nullptr && !facet_by->references.empty()) {
      for (index::FacetCounts& fc :
           joins->document_facets(facet_by->references, docs, chosen,
                                  std::numeric_limits<std::size_t>::max())) {
        counts.push_back(std::move(fc));
      }
    }
    return counts;
  };
  return out;
}

}  // namespace halvex::collection
