// attach_overlay_sort_keys: the merge keys and geo distances one segment gives a hit, for an
// overlay document.
#pragma once

#include <functional>
#include <span>

#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/search_response.hpp"
#include "search/sort_spec.hpp"

namespace halvex::collection {

// The value of a JOIN sort clause for an overlay document (NaN: none).
using DocumentJoinSort =
    std::function<double(const search::SortSpec::Join&, const schema::TypedDocument&)>;

// True when `specs` hold a clause whose merge key attach_overlay_sort_keys computes (decay,
// geo, and JOIN when `join_sort` is set).
bool overlay_sort_keyed(std::span<const search::SortSpec> specs, const DocumentJoinSort* join_sort);

// Sets `hit.merge_sort_keys` (one per clause, NaN where a clause has no key) and the geo
// distances shown, as a segment's hit of document `d` carries them: a geopoint[] value is
// measured from its nearest point (plain squared degrees) when `nearest_point` (the walk of
// an ungrouped lone ascending geo clause), else from its first point; a document without a
// point lies at (0, 0), where a segment's geo index places it. JOIN clauses read `join_sort`
// (null: NaN).
void attach_overlay_sort_keys(search::SearchHit& hit, const schema::TypedDocument& d,
                              const schema::Schema& schema, std::span<const search::SortSpec> specs,
                              const DocumentJoinSort* join_sort, bool nearest_point);

}  // namespace halvex::collection
