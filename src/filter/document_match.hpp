// Filter matching of single typed documents (overlay documents, which have no index).
//
// Follows the segment evaluation where typed values allow it, with these differences: float
// equality holds within 1e-9; comparisons also order strings by bytes; comparisons and
// equality never hold on float[] / bool[] values, comparisons never on any array; a JOIN holds
// only through a join matcher. Geo leaves hold when any point of a geopoint or geopoint[]
// value is inside, as a segment's geo index finds it. A nested AND follows
// one rule here and in segments (nested_element_equals).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "filter/filter_node.hpp"
#include "schema/typed_document.hpp"

namespace halvex::filter {

// True when `doc` satisfies the tree. Pure; any number of calls may run at once.
bool document_matches_filter(const FilterNode& node, const schema::TypedDocument& doc);

// Whether a document satisfies a JOIN leaf (given by the search that resolved the join).
using JoinDocumentMatcher =
    std::function<bool(const FilterNode::Join& join, const schema::TypedDocument& doc)>;

// As above, a JOIN leaf decided by `join` (never holds when null or empty).
bool document_matches_filter(const FilterNode& node, const schema::TypedDocument& doc,
                             const JoinDocumentMatcher* join);

// True when the document's value of `field` equals the literal: bool with Bool; int32 and
// int64 with an equal Int; float with an Int or Float less than 1e-9 away; string with a Str
// of the same bytes; string[], int32[], int64[] when some present element is equal. A missing
// field, and every other combination, is false.
bool field_value_equals(const schema::TypedDocument& doc, std::uint16_t field,
                        const FilterValue& value);

// Element `p` of a value equals a nested condition's literal: integers with an equal Int or a
// Float within 1e-9, floats (finite only) with a Float within 1e-9, bools with Bool, strings
// with Str. A single integer or string is element 0; missing elements, geopoints and single
// floats and bools never equal.
bool nested_element_equals(const schema::FieldValue& v, std::size_t p, const FilterValue& lit);
// The positions a nested condition looks at: an array's length, 1 for a single integer or
// string, else 0.
std::size_t nested_positions(const schema::FieldValue& v);

// True when `words` (non-empty, each lower-cased and free of white space) occur in order and
// adjacent among the words of `text` (split at Unicode white space, lower-cased).
bool words_in_text(std::span<const std::string> words, std::string_view text);

// words_in_text over the non-null elements of a string array, in order.
bool words_in_any_element(std::span<const std::string> words,
                          const schema::OptStringList& elements);

}  // namespace halvex::filter
