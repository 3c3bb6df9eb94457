// The leaf primitives of filter evaluation over a segment's filter, geo and document indexes.
//
// Every function reads immutable segment structures only and may run on any thread. Results
// are fresh bitmaps owned by the caller; a field without the index a leaf needs, or a literal
// of a kind that index is not keyed by, gives the empty set.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string_view>
#include <vector>

#include "filter/filter_node.hpp"
#include "index/bool_filter_index.hpp"
#include "index/doc_store.hpp"
#include "index/geo_index.hpp"
#include "index/numeric_filter_index.hpp"
#include "index/string_filter_index.hpp"

namespace halvex::filter {

// The segment's filter maps, by field id.
struct FilterMaps {
  const index::StringFilterMap& strings;
  const index::NumericFilterMap& numerics;
  const index::BoolFilterMap& bools;
};

// The index's own bitmap of the documents whose `field` equals `value`, or nullptr: a Str
// in the field's StringFilterIndex, an Int or Float by its numeric key, a Bool in the
// BoolFilterIndex. Lives as long as the maps.
const Roaring* find_value_bitmap(std::uint16_t field, const FilterValue& value,
                                 const FilterMaps& maps);

// A copy of find_value_bitmap's bitmap, or the empty set.
Roaring equal_value_bitmap(std::uint16_t field, const FilterValue& value, const FilterMaps& maps);

// The number of documents holding the value (0 without an index or the value).
std::uint64_t value_match_count(std::uint16_t field, const FilterValue& value,
                                const FilterMaps& maps);

// True when `doc` is in find_value_bitmap's bitmap, tested in place.
bool segment_document_has_value(std::uint16_t field, const FilterValue& value, std::uint32_t doc,
                                const FilterMaps& maps);

// The numeric key of a bound: an Int is its own key, a Float its float key; any other kind
// is the smallest key for a lower bound and the largest for an upper bound.
index::NumericBound numeric_lower_bound(const FilterValue& value, bool inclusive);
index::NumericBound numeric_upper_bound(const FilterValue& value, bool inclusive);

// The documents holding at least one value of `field` between the bounds (upper == nullptr:
// open above), united in one multi-way pass. A lower key above the upper key, or equal keys
// not both inclusive, give the empty set.
Roaring numeric_range_bitmap(std::uint16_t field, const FilterValue& lower, bool lower_inclusive,
                             const FilterValue* upper, bool upper_inclusive,
                             const index::NumericFilterMap& numerics);

// The union of the bitmaps of the field's distinct string values in which the words of
// `text` occur as a contiguous run (see PhraseMatcher). One matcher for all values.
Roaring string_match_bitmap(std::uint16_t field, std::string_view text,
                            const index::StringFilterMap& strings);

// An Or whose children, two or more, are all word runs on one field: how a value list
// `field:[a, b, ...]` on a string field parses.
struct WordRunList {
  std::uint16_t field = 0;
  std::vector<std::string_view> texts;  // views into the node
};
std::optional<WordRunList> word_run_list_of(const FilterNode::Or& node);

// The union of string_match_bitmap over `texts`, each distinct value of the index tested
// once against all of them (PhraseSetMatcher).
Roaring string_match_any_bitmap(std::uint16_t field, std::span<const std::string_view> texts,
                                const index::StringFilterMap& strings);

// The documents with a point of the field within radius_km of (lat, lng). Candidates come
// from a rectangle query (searching the wrapped side when it crosses +-180 degrees and every
// longitude when it reaches a pole); points well inside or outside the circle by a flat
// distance in degrees are decided at once when that approximation is known to be within a
// few per cent, the rest by the haversine distance. NaN centres, radii and points never match.
Roaring geo_radius_bitmap(const FilterNode::GeoRadius& node, const index::GeoMap& geo);

// The documents with a point inside the box, borders included; corners may come in any
// order; the box never wraps around the 180th meridian.
Roaring geo_box_bitmap(const FilterNode::GeoBox& node, const index::GeoMap& geo);

// The documents where every condition holds at one element position of the parallel array
// fields, by the rule documents outside segments follow (nested_element_equals).
// Candidates are the intersection of the conditions' value bitmaps (for a string kept only as
// its stored column, the documents of `all_docs` whose value is the condition's); only they are
// read from the document store.
Roaring nested_and_bitmap(const FilterNode::NestedAnd& node, const FilterMaps& maps,
                          const index::DocStore& docs, const Roaring& all_docs);

}  // namespace halvex::filter
