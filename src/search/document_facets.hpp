// Facets of documents held outside the segments (a realtime overlay), counted as one segment
// holding them, numbered in the order given, would count them.
#pragma once

#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "index/facet_counts.hpp"
#include "search/search_facets.hpp"

namespace halvex::schema {
struct Schema;
struct TypedDocument;
}  // namespace halvex::schema

namespace halvex::search {

struct SearchRequest;

// The facet phase over `docs` (document number = position) for `candidates` (positions): the
// request's sampling (at `place` among a bundle's candidates), value counts and statistics of
// `fields` as compute_search_facets gives them for a segment of these documents, `sampled`
// and `facet_return_parent`. Every value is kept (the merge with the segments' counts cuts).
// Empty when `docs` is. Reference facets are not counted here.
std::vector<index::FacetCounts> compute_document_facets(
    const SearchRequest& request, std::span<const index::FacetField> fields,
    std::span<const schema::TypedDocument* const> docs, const Roaring& candidates,
    const schema::Schema& schema, const std::optional<FacetSamplePlace>& place = std::nullopt);

}  // namespace halvex::search
