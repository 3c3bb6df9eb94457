// Vector queries over a whole collection: the document form resolved from the live copy,
// overlay-shadowed segment documents excluded, and the overlay scanned flat.
#pragma once

#include <optional>
#include <roaring/roaring.hh>
#include <string>
#include <vector>

#include "collection/overlay.hpp"
#include "collection/overlay_sort_keys.hpp"
#include "common/result.hpp"
#include "filter/document_match.hpp"
#include "filter/filter_node.hpp"
#include "index/index_bundle.hpp"
#include "schema/schema_def.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::collection {

// Parses `request.vector_query` (BadRequest errors) and, for the document form, returns the
// text rewritten to the vector form with the live copy's vector: overlay first (a tombstone
// is absent), then the segments minus deletions, newest first. nullopt: the text stands.
// With `scope` (a scoped key's filter; JOIN leaves decided by `join`) a live copy outside it
// is as absent: the same "not found" answer.
Result<std::optional<std::string>> resolve_vector_query(
    const search::SearchRequest& request, const schema::Schema& schema,
    const index::IndexBundle& bundle, const Overlay* overlay,
    const filter::FilterNode* scope = nullptr, const filter::JoinDocumentMatcher* join = nullptr);

// Per segment: its deletions plus the documents the overlay replaces or deletes.
std::vector<Roaring> deletions_with_overlay(const index::IndexBundle& bundle,
                                            const Overlay& overlay);

// The overlay's documents with a vector that a vector query finds, scanned flat with the
// request's filter, hidden ids and threshold: overlay positions and values, best first, at
// most k. JOIN leaves of the filter are decided by `join` (null: they never hold).
std::vector<search::VectorHit> overlay_vector_hits(
    const Overlay& overlay, const schema::Schema& schema, const search::SearchRequest& request,
    const filter::JoinDocumentMatcher* join = nullptr);

// What the merge of a vector query's overlay hits reads besides the request.
struct OverlayVectorMergeInputs {
  // JOIN sort values of overlay documents (null: JOIN clauses order them as missing).
  const DocumentJoinSort* join_sort = nullptr;
  // Equal hits go oldest first, the overlay's after the segments' (a lone ascending field
  // clause that every segment walks in its sort index); else newest first.
  bool oldest_first = false;
  // What placing the pins reads (cut_page_over_overlay): the request's filter, its JOIN
  // leaves' matcher and, per pin, the segments' copy.
  const filter::FilterNode* filter = nullptr;
  const filter::JoinDocumentMatcher* join = nullptr;
  std::vector<std::optional<search::SearchHit>> segment_pins;
};

// Merges the overlay's documents with a vector into `response` (searched with page 1 and
// per_page at least overlay_window_end), each hit built as a segment builds it (text_match,
// vector_distance, sort keys, geo distances), then cut to k and to the requested page with the
// request's pins placed over the whole result (cut_page_over_overlay). With
// sort clauses they are placed by the clauses as the segments' merge places its hits. Without:
// ordered with the segment hits by vector value; hybrid, with `fused` (the overlay's results
// and their scores from the fusion over the segments and the overlay) among the segment hits
// by fused score, without it after them.
search::SearchResponse merge_overlay_vector_hits(search::SearchResponse response,
                                                 const Overlay& overlay,
                                                 const schema::Schema& schema,
                                                 const search::SearchRequest& request,
                                                 const search::HybridExtra* fused = nullptr,
                                                 OverlayVectorMergeInputs inputs = {});

}  // namespace halvex::collection
