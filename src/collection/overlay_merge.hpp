// merge_overlay_into_response: merges a realtime collection's overlay into the answer of its
// segments: matching overlay documents, with a word-count relevance of their own, take their
// place in the order of the sort clauses, and the requested page is cut from the merged order.
// Grouped searches take the overlay into the merge of segments instead (overlay_groups).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "collection/overlay.hpp"
#include "collection/overlay_sort_keys.hpp"
#include "filter/document_match.hpp"
#include "filter/filter_node.hpp"
#include "schema/schema_def.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"
#include "search/segment_merge.hpp"

namespace halvex::collection {

// What the ungrouped merge reads besides the overlay and the request.
struct OverlayMergeInputs {
  // JOIN sort values of overlay documents (null: JOIN clauses order them as missing).
  const DocumentJoinSort* join_sort = nullptr;
  // Per pin of the request, the segments' copy (nullopt: none); empty: no pins.
  std::vector<std::optional<search::SearchHit>> segment_pins;
  // Equal hits go oldest first, the overlay's after the segments' (a lone ascending field
  // clause that every segment walks in its sort index); else newest first.
  bool oldest_first = false;
};

// `response` is the segments' answer to the request for page 1 of overlay_window_end hits
// without pins (search_snapshot asks for that window), from a search that left out every
// document whose id the overlay holds (shadowed_deletions), so its counts hold none of them.
// Ungrouped answers get the full merge: the overlay's matches placed by the sort clauses (by
// relevance: after the segment hits), the requested page cut with the pins placed over the
// whole result (cut_page_over_overlay); `found`
// gains the matching overlay documents, `out_of` every overlay document. Grouped answers only
// lose the hits whose id the overlay tombstones or replaces (a group left empty is dropped).
// `filter` is the request's whole filter as the search parsed it (scoped-key parts included;
// null: none): the caller refuses a filter that does not parse, so an overlay document is
// never shown past a filter. JOIN leaves of the filter are decided by `join` (null: they never
// hold). Never fails.
search::SearchResponse merge_overlay_into_response(
    search::SearchResponse response, const Overlay& overlay, const schema::Schema& schema,
    const search::SearchRequest& request, const filter::FilterNode* filter,
    const filter::JoinDocumentMatcher* join = nullptr, OverlayMergeInputs inputs = {});

// A grouped search's share of the overlay, merged with the segments' groups as their newest
// part: the documents merge_overlay_into_response would match, grouped by the request's
// group_by as one segment groups them (without sort clauses: in overlay order or by relevance;
// with them: groups in the order of their best hits, each hit with the keys one segment's
// grouping orders by, equal hits newest first unless `oldest_first`), and the overlay's copy of
// each pinned id, admitted as place_pins_over_overlay admits it. nullopt when the request does
// not group or its group_by does not parse.
std::optional<search::OverlayGroups> overlay_groups(
    const Overlay& overlay, const schema::Schema& schema, const search::SearchRequest& request,
    const filter::FilterNode* filter, const filter::JoinDocumentMatcher* join,
    const DocumentJoinSort* join_sort = nullptr, bool oldest_first = false);

// The same for a grouped vector or hybrid query: its members are the overlay's results among
// the bundle's k nearest (or fused with the segments' lists), which `build` takes from the
// merge (JOIN leaves of the pins' filter decided by `join`). The overlay, schema, request and
// `join_sort` must outlive the merge.
std::optional<search::OverlayGroups> overlay_vector_groups(
    const Overlay& overlay, const schema::Schema& schema, const search::SearchRequest& request,
    const filter::FilterNode* filter, const filter::JoinDocumentMatcher* join,
    bool oldest_first = false, const DocumentJoinSort* join_sort = nullptr);

// A hybrid query's text list over the overlay: the documents merge_overlay_into_response
// would match (JOIN leaves decided by `join`), with their word-count relevance, in overlay
// order. Empty without a text query.
std::vector<search::DocScore> overlay_text_scores(const Overlay& overlay,
                                                  const schema::Schema& schema,
                                                  const search::SearchRequest& request,
                                                  const filter::FilterNode* filter,
                                                  const filter::JoinDocumentMatcher* join);

// The positions of the overlay documents merge_overlay_into_response would match, ascending.
std::vector<std::uint32_t> overlay_match_positions(const Overlay& overlay,
                                                   const schema::Schema& schema,
                                                   const search::SearchRequest& request,
                                                   const filter::FilterNode* filter,
                                                   const filter::JoinDocumentMatcher* join);

// The end of the window the segments answer for an overlay merge: page x per_page plus one
// per pin (pinned documents leave their ranked places), saturating.
std::uint64_t overlay_window_end(const search::SearchRequest& request, std::size_t pins);

// Cuts the requested page from `ranked` (the merged hits from the first, reaching at least
// overlay_window_end) and places the request's pins over the whole result: an id the overlay
// holds resolves to its newer copy (none when tombstoned, outside a scoped key's filter, or
// hidden or filtered out while curated hits are filtered), any other id to `segment_pins` (per
// pin, the segments' copy; nullopt: none).
void cut_page_over_overlay(search::SearchResponse& response, std::vector<search::SearchHit> ranked,
                           const Overlay& overlay, const schema::Schema& schema,
                           const search::SearchRequest& request, const filter::FilterNode* filter,
                           const filter::JoinDocumentMatcher* join,
                           std::vector<std::optional<search::SearchHit>> segment_pins);

}  // namespace halvex::collection
