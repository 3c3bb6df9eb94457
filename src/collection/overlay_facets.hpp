// overlay_facets: a realtime overlay's share of a search's facets.
#pragma once

#include "collection/overlay.hpp"
#include "filter/document_match.hpp"
#include "filter/filter_node.hpp"
#include "schema/schema_def.hpp"
#include "search/search_request.hpp"
#include "search/segment_merge.hpp"

namespace halvex::collection {

class RequestJoins;

// The overlay's documents as the newest part of the bundle's facets: the documents the search
// matches (merge_overlay_into_response's; for a vector query the overlay's results among the
// bundle's, from the merge's HybridExtra) counted in overlay order, with the request's
// sampling, parents and reference facets (`joins`, null: none). The search's segments must
// leave out every id the overlay holds (shadowed_deletions), so each live document counts
// once. Everything passed must outlive the merge.
search::ExtraFacets overlay_facets(const Overlay& overlay, const schema::Schema& schema,
                                   const search::SearchRequest& request,
                                   const filter::FilterNode* filter,
                                   const filter::JoinDocumentMatcher* join,
                                   const RequestJoins* joins);

}  // namespace halvex::collection
