// Merging the answers of several segments: merged hit and group order, page cut, facet merge
// and pinned hits placed on the merged page.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "schema/field_type.hpp"
#include "search/pinned_hits.hpp"
#include "search/search_facets.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"
#include "search/search_segment.hpp"
#include "search/sort_spec.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

// The clauses of `sort_by` (empty: by text_match) and the schema naming their fields.
struct MergeContext {
  std::span<const SortSpec> specs;
  const schema::Schema* schema = nullptr;
  // The hits come from a segment's top-K selection (not grouping), whose lone decay clause and
  // lone descending geo clause compare their keys as 32-bit floats.
  bool top_k = false;
  // A vector query without text: each hit's score is its vector value in this metric's
  // direction, which a `_text_match` clause compares unrounded, as one segment does (hybrid
  // hits compare their fused scores).
  std::optional<schema::VecDist> vector_scores;
};

// Order of two hits from what they carry (document, text_match, sort keys, geo and vector
// distances) as one segment orders them; less: `a` first. A strict weak order. A field clause
// reads the field's value from the document (a nested field by its path); a missing value
// comes last when ascending and first when descending; a clause one segment cannot order by
// (a field without a sort index, `_group_found`) is passed over. Hits equal under every clause
// are equivalent: the caller's stable order stands for the document numbers.
std::weak_ordering compare_merged_hits(const SearchHit& a, const SearchHit& b,
                                       const MergeContext& ctx);

// Stable sort (insertion up to 20 entries): equal hits keep segment order, so the result is
// deterministic.
void insertion_sort_hits(std::vector<SearchHit>& hits, const MergeContext& ctx);

// One segment of a bundle with its deletion bitmap (null or empty: none).
struct SegmentRef {
  const index::IndexSegment* segment = nullptr;
  const Roaring* deleted = nullptr;
};

// What places pinned hits over a bundle's merged answer: per segment, its deletions, the
// request's filter set (when curated hits are filtered) and a scoped key's scope set. The
// segments must outlive it.
class BundlePinContexts {
 public:
  static Result<BundlePinContexts> make(std::span<const SegmentRef> segments,
                                        const schema::Schema& schema, const SearchRequest& request,
                                        const JoinContext* join);
  PinContext context_of(std::size_t segment) const;
  // Each pin's hit from the last segment that resolves its id (the newest copy); nullopt when
  // none does.
  std::vector<std::optional<SearchHit>> resolve(std::span<const PinnedHit> pins) const;

 private:
  std::span<const SegmentRef> segments_;
  const schema::Schema* schema_ = nullptr;
  bool filter_curated_hits_ = false;
  std::vector<std::optional<Roaring>> filter_sets_;
  std::vector<std::optional<Roaring>> scope_sets_;
};

struct HybridExtra;

// What a realtime overlay adds to a grouped search: its matching documents grouped as one
// more part, newer than every segment, and its answer for each pinned id.
struct OverlayGroups {
  // Grouped: every group of the overlay (key, found, its hits in one-segment order, at most
  // group_limit), group_keys listing them all; found_docs and out_of the overlay's.
  SearchResponse part;
  // The hits carry the overlay's own relevance (a text query without sort clauses), which
  // does not compare with the segments' scores: they follow the segments' hits of their
  // group, and groups of overlay hits alone follow the others.
  bool follows = false;
  // Per pin of the request: nullopt when the overlay does not hold the id, else its newer
  // copy with its key (nullopt inside: not pinnable).
  std::vector<std::optional<std::optional<ResolvedPinnedGroup>>> pins;
  // Vector queries: fills `part` once the first pass has settled the overlay's results among
  // the k nearest (the merge's HybridExtra).
  std::function<void(OverlayGroups&, const HybridExtra&)> build;
};

// Facets of documents held outside the segments (a realtime overlay's), counted as the
// bundle's newest part: sampling is decided over every segment's candidates and these, and
// their counts join the segments' before the values are cut.
struct ExtraFacets {
  // The documents to count, once the bundle's vector results are settled (`extra`: the merge's
  // HybridExtra of a vector query, else null).
  std::function<Roaring(const HybridExtra* extra)> candidates;
  // The counts over `candidates`, sampled at `place` when sampling spans the bundle.
  std::function<std::vector<index::FacetCounts>(const Roaring& candidates,
                                                const std::optional<FacetSamplePlace>& place)>
      count;
};

// Searches every segment and merges the answers. One segment: the request passes unchanged.
// Several: each is asked for page 1 of page x per_page hits with the bundle statistics; hits
// are re-sorted and cut to the page, groups with equal keys are joined (counted over every
// segment's groups, not only the windows), facets merged, then pinned hits are placed on the
// merged page. `overlay` (grouped searches) joins the groups as the newest part, and
// `extra_facets` the facets. The first segment error is the result.
Result<SearchResponse> merge_segment_responses(
    std::span<const SegmentRef> segments, const schema::Schema& schema,
    const SearchRequest& request, const synonyms::SynonymRegistry* synonyms,
    const StopwordLookup* stopwords, const JoinContext* join, HybridExtra* extra = nullptr,
    OverlayGroups* overlay = nullptr, const ExtraFacets* extra_facets = nullptr);

// How merge_group_parts breaks ties as one segment would.
struct GroupMergeOrder {
  // The overlay's groups come before the parts' (ties go newest first); else after them.
  bool overlay_first = false;
  // Every segment holds the value index of a lone string group field: unscored, unsorted
  // groups then go in value order.
  bool value_indexed = true;
};

// Merges grouped parts, given in the order that breaks ties (`overlay` as `how` says): groups
// with equal keys joined, found from the parts' group_keys, hits sorted and cut to
// group_limit, groups ordered as one segment orders them (equal best hits by where they came
// from). Returns every group; paging is the caller's.
std::vector<GroupedHit> merge_group_parts(std::span<SearchResponse> parts, OverlayGroups* overlay,
                                          const SearchRequest& request,
                                          const schema::Schema& schema,
                                          std::span<const SortSpec> specs,
                                          std::uint64_t& group_count,
                                          const GroupMergeOrder& how = {});

// `cache_ttl` in seconds: 60 when absent, at most one day.
inline constexpr std::uint64_t kMaxCacheTtlSeconds = 86400;
std::uint64_t effective_cache_ttl(std::optional<std::uint64_t> requested);

}  // namespace halvex::search
