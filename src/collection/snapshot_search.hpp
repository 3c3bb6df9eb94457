// search_snapshot: one search over a collection snapshot: every segment of its bundle without
// the documents its overlay replaces or deletes, then the overlay merged into the answer.
#pragma once

#include <roaring/roaring.hh>
#include <vector>

#include "collection/collection.hpp"
#include "common/result.hpp"
#include "filter/filter_node.hpp"
#include "schema/schema_def.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::synonyms {
class SynonymRegistry;
}

namespace halvex::collection {

class RequestJoins;

// Per segment of `bundle`: its deletion bitmap plus every document whose id `overlay` holds,
// as a newer copy or a tombstone. Searched under these, the bundle counts only the documents
// the overlay leaves alone.
std::vector<Roaring> shadowed_deletions(const index::IndexBundle& bundle, const Overlay& overlay);

// Whether one segment orders equal hits oldest first: a lone ascending field clause, walked in
// a sort index that every segment of `bundle` with documents holds (or, when none has any,
// that a segment of the overlay's documents would hold).
bool walks_sort_index_oldest_first(const search::SearchRequest& request,
                                   const schema::Schema& schema, const index::IndexBundle& bundle);

// Searches `snap` (taken by Collection::snapshot, overlay first): every segment of the bundle,
// merged. With `merge_overlay` and a non-empty overlay the bundle's copies of the overlay's
// ids are left out of the segment searches and the overlay is merged into the answer, so
// `found` and `out_of` count each live document once; a grouped search merges the overlay's
// groups with the segments' (overlay_groups). The request's filter (its own and the
// added ones, each parsed alone and joined as trees) is parsed once up front: one that does
// not parse is the error, whatever the number of segments, and the overlay gets the same tree.
// Otherwise the first segment error is the result. `joins` (null: none) answers the request's
// JOIN leaves, sort clauses and reference facets, in the segments and on overlay documents.
Result<search::SearchResponse> search_snapshot(const Collection::Snapshot& snap,
                                               const schema::Schema& schema,
                                               const search::SearchRequest& request,
                                               bool merge_overlay,
                                               const synonyms::SynonymRegistry* synonyms = nullptr,
                                               const search::StopwordLookup* stopwords = nullptr,
                                               const RequestJoins* joins = nullptr);

}  // namespace halvex::collection
