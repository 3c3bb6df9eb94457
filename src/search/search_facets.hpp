// The facet phase of a search: facet parameters, sampling, counting (parallel from three
// fields on) and the parent objects of nested facet values.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string_view>
#include <vector>

#include "index/facet_counts.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::index {
struct IndexSegment;
}

namespace halvex::search {

struct SearchRequest;

// `facet_sample_percent`: absent gives 100, 0 gives 1, above 100 gives 100.
std::uint64_t effective_sample_percent(std::optional<std::uint64_t> requested);

// The candidates to count: with percent at most 99 and more candidates than `threshold`,
// every (100 / percent)-th candidate in ascending order from position 0; nullopt means the
// whole set is counted (not sampled).
std::optional<Roaring> facet_sample(const Roaring& candidates, std::uint64_t percent,
                                    std::uint64_t threshold);

// The counting source of a segment (its document store and string filter indexes).
index::FacetSource facet_source(const index::IndexSegment& segment, const schema::Schema& schema);

// Fills `parent` of each value of the fields named in `return_parent` (comma-separated) with
// the compact JSON text of the nested object above the field, read from the lowest-numbered
// document of `facet_set` holding that value. Fields without '.' get none.
void attach_facet_parents(std::vector<index::FacetCounts>& counts, std::string_view return_parent,
                          const Roaring& facet_set, const index::IndexSegment& segment,
                          const schema::Schema& schema);

// Counts `fields` over `candidates` (or their sample) with the request's facet parameters and
// returns the present results in `fields` order. Reference facets are not counted here.
std::vector<index::FacetCounts> compute_search_facets(const SearchRequest& request,
                                                      std::span<const index::FacetField> fields,
                                                      const Roaring& candidates,
                                                      const index::IndexSegment& segment,
                                                      const schema::Schema& schema);

}  // namespace halvex::search
