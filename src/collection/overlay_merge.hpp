// merge_overlay_into_response: corrects one page of a realtime collection's search results
// with its overlay: hits the overlay replaced or deleted leave, matching overlay documents
// are appended with a word-count relevance. Nothing is re-sorted.
#pragma once

#include "collection/overlay.hpp"
#include "filter/filter_node.hpp"
#include "index/index_bundle.hpp"
#include "schema/schema_def.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::collection {

// Ungrouped answers get the full merge; grouped answers only lose the hits whose id the
// overlay tombstones or replaces (a group left empty is dropped). `bundle` is the snapshot
// the search ran on: `found` and `out_of` lose one per overlay id live in any of its
// segments. `filter` is the request's whole filter as the search parsed it (scoped-key parts
// included; null: none): the caller refuses a filter that does not parse, so an overlay
// document is never shown past a filter. Never fails.
search::SearchResponse merge_overlay_into_response(search::SearchResponse response,
                                                   const Overlay& overlay,
                                                   const index::IndexBundle& bundle,
                                                   const schema::Schema& schema,
                                                   const search::SearchRequest& request,
                                                   const filter::FilterNode* filter);

}  // namespace halvex::collection
