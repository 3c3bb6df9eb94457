// search_segment: one SearchRequest against one IndexSegment of a collection.
//
// Phases, in order: request checks, filter (bitmap or deferred), query fields, query
// analysis and candidates, deferred filter, text scoring, vector query (not yet), found,
// facets, ordering and the page, hits; then one "search timing" debug event.
#pragma once

#include <functional>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "filter/filter_node.hpp"
#include "index/facet_counts.hpp"
#include "search/facet_by.hpp"
#include "search/hit_compare.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::index {
struct IndexSegment;
}
namespace halvex::synonyms {
class SynonymRegistry;
}

namespace halvex::search {

// What a search needs of other collections when its texts hold a `$`, asked per segment of
// the searched collection. Any callable may be empty: a JOIN leaf then matches nothing, a JOIN
// sort clause orders nothing and reference facets give no entry. Called on the searching
// thread; `evaluate_join` also from pool threads (inside a wide Or).
struct JoinContext {
  // The documents of `segment` that the JOIN leaf selects.
  std::function<Roaring(const filter::FilterNode::Join& join, const index::IndexSegment& segment)>
      evaluate_join;
  // The values of a JOIN sort clause for the candidates of `segment` (as JoinSortKeys).
  std::function<std::optional<std::vector<double>>(const SortSpec::Join& clause,
                                                   const index::IndexSegment& segment,
                                                   const Roaring& candidates, std::uint32_t m)>
      sort_keys;
  // The value of a JOIN sort clause for one document of `segment` (NaN without one).
  std::function<double(const SortSpec::Join& clause, const index::IndexSegment& segment,
                       std::uint32_t doc)>
      sort_value;
  // One entry per answerable `$` facet pair, in order, counted over the candidates of `segment`.
  std::function<std::vector<index::FacetCounts>(
      std::span<const ReferenceFacet> pairs, const Roaring& candidates,
      const index::IndexSegment& segment, std::size_t max_facet_values)>
      facets;
};

// The query fields of `request` in this segment (query_by resolution with weights and the
// field-name checks).
Result<std::vector<QueryField>> resolve_query_fields(const SearchRequest& request,
                                                     const schema::Schema& schema,
                                                     const index::IndexSegment& segment);

// The documents of `segment` that `node` admits, deleted ones included; a filter with a JOIN
// goes through `join` when it can evaluate one.
Roaring evaluate_request_filter(const filter::FilterNode& node, const index::IndexSegment& segment,
                                const JoinContext* join);

// Searches one segment. `synonyms`, `stopwords`, `join`, `bundle` and `deleted` may be null
// (no registry, no join context, a single-segment bundle, no deleted documents). Errors carry
// ErrorKind::BadRequest and the user-facing message. Runs on the calling thread and only
// reads its inputs.
Result<SearchResponse> search_segment(const index::IndexSegment& segment,
                                      const schema::Schema& schema, const SearchRequest& request,
                                      const synonyms::SynonymRegistry* synonyms,
                                      const StopwordLookup* stopwords, const JoinContext* join,
                                      const BundleStats* bundle, const Roaring* deleted);

}  // namespace halvex::search
