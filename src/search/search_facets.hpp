// The facet phase of a search: facet parameters, sampling, counting (parallel from three
// fields on) and the parent objects of nested facet values.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/facet_counts.hpp"

namespace halvex::schema {
struct Schema;
struct TypedDocument;
}
namespace halvex::index {
struct IndexSegment;
}

namespace halvex::search {

struct SearchRequest;

// `facet_sample_percent`: absent gives 100, 0 gives 1, above 100 gives 100.
std::uint64_t effective_sample_percent(std::optional<std::uint64_t> requested);

// Where a segment's candidates stand among a bundle's: `before` candidates in the earlier
// segments, `total` in all of them.
struct FacetSamplePlace {
  std::uint64_t before = 0;
  std::uint64_t total = 0;
};

// Sampling decided over every segment of a bundle: a first pass (Count) records each
// segment's candidates, the answer pass (Apply) samples each segment at its place, so the
// segments count the candidates one segment holding them all would count.
struct FacetSampleExchange {
  enum class Phase { Count, Apply };
  Phase phase = Phase::Count;
  std::size_t current = 0;            // the segment being searched
  std::vector<std::uint64_t> counts;  // per segment, its candidates (Count pass)
  FacetSamplePlace place_of(std::size_t segment) const;
};

// The candidates to count: with percent at most 99 and more candidates than `threshold`,
// every (100 / percent)-th candidate in ascending order from position 0; nullopt means the
// whole set is counted (not sampled). With a place, the threshold applies to `total` and the
// positions start at `before`.
std::optional<Roaring> facet_sample(const Roaring& candidates, std::uint64_t percent,
                                    std::uint64_t threshold,
                                    const std::optional<FacetSamplePlace>& place = std::nullopt);

// `facet_sample` with the request's `facet_sample_percent` and `facet_sample_threshold`.
std::optional<Roaring> request_facet_sample(const SearchRequest& request, const Roaring& candidates,
                                            const std::optional<FacetSamplePlace>& place);

// The counting source of a segment (its document store and string filter indexes).
index::FacetSource facet_source(const index::IndexSegment& segment, const schema::Schema& schema);

// Fills `parent` of each value of the fields named in `return_parent` (comma-separated) with
// the compact JSON text of the nested object above the field, read from the lowest-numbered
// document of `facet_set` holding that value. Fields without '.' get none.
void attach_facet_parents(std::vector<index::FacetCounts>& counts, std::string_view return_parent,
                          const Roaring& facet_set, const index::IndexSegment& segment,
                          const schema::Schema& schema);

// The field names of `facet_return_parent` (split at ',', trimmed), each once.
std::vector<std::string_view> facet_parent_fields(std::string_view return_parent);
// The compact JSON text of the value at `path` ('.'-separated keys through nested objects) of
// `doc` rendered as JSON; nullopt when a key is missing or a step meets no object.
std::optional<std::string> facet_parent_of(const schema::TypedDocument& doc,
                                           std::string_view path, const schema::Schema& schema);

// Counts `fields` over `candidates` (or their sample) with the request's facet parameters and
// returns the present results in `fields` order. Reference facets are not counted here.
// `place`: the segment's place among a bundle's candidates, for sampling.
std::vector<index::FacetCounts> compute_search_facets(
    const SearchRequest& request, std::span<const index::FacetField> fields,
    const Roaring& candidates, const index::IndexSegment& segment, const schema::Schema& schema,
    const std::optional<FacetSamplePlace>& place = std::nullopt);

// True when the request's facets may be sampled (a percent below 100).
bool facet_sampling_requested(const SearchRequest& request);

}  // namespace halvex::search
