// Filter matching of single typed documents (overlay documents, which have no index).
//
// Follows the segment evaluation where typed values allow it, with these differences: float
// equality holds within 1e-9; comparisons also order strings by bytes; comparisons and
// equality never hold on float[] / bool[] values, comparisons never on any array; geo leaves
// only see a single geopoint; a nested AND only sees array fields; a JOIN holds only through
// a join matcher.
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

// True when `words` (non-empty, each lower-cased and free of white space) occur in order and
// adjacent among the words of `text` (split at Unicode white space, lower-cased).
bool words_in_text(std::span<const std::string> words, std::string_view text);

// words_in_text over the non-null elements of a string array, in order.
bool words_in_any_element(std::span<const std::string> words,
                          const schema::OptStringList& elements);

}  // namespace halvex::filter
