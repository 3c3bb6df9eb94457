// parse_filter: filter_by text -> FilterNode tree, validated against a collection's fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "filter/field_lookup.hpp"
#include "filter/filter_node.hpp"

namespace halvex::filter {

// Deepest nesting of parenthesised groups and nested-AND groups.
inline constexpr int kMaxFilterDepth = 32;

// Whose text a filter is: the request's own, or one that comes with the request from another
// source (a scoped key, a preset, a curation rule, a language model). An error in a filter of
// another source quotes none of its text (other_source_filter_message(), or for its JOINs a
// message that names no collection), and its JOIN leaves are marked `other_source`: the
// operator's filters, fields and collections are not the client's to learn, whatever its key
// may read.
enum class FilterSource { Request, Other };

// The error message of a filter of another source that does not parse.
std::string other_source_filter_message();

// Parses a filter text. Returns the tree; std::nullopt when the text is empty or blank; or
// an ErrorKind::BadRequest error whose message is the one to show the client.
//
// Literals are typed by FilterValue::from_text, then adapted to the field:
// - on a float field an Int literal becomes the Float of the same value;
// - on an integer field (int32, int64 and their arrays) a Float literal is compared by
//   value: bounds are rounded to the integer bound selecting the same documents
//   (n:>2.5 -> Gt 2, n:<2.5 -> Lt 3), an integral equality literal becomes the Int
//   (n:=2.0 -> Eq 2), and one that no integer equals becomes a Str, which no integer
//   field holds (n:=2.5 matches nothing).
// Evaluation therefore never meets a Float literal on an integer field.
//
// Pure and thread-safe; recursion is bounded by kMaxFilterDepth.
Result<std::optional<FilterNode>> parse_filter(std::string_view text, const FieldLookup& fields,
                                               FilterSource source = FilterSource::Request);

// The same against a prepared schema (see SchemaFields).
Result<std::optional<FilterNode>> parse_filter(std::string_view text, const schema::Schema& schema,
                                               FilterSource source = FilterSource::Request);

// True when a parse failed on a numeric field compared with a value that is no number
// ("Invalid numeric value ..."), the one inner-filter failure a JOIN answers as the request's.
bool is_invalid_numeric_value(const Error& error);

}  // namespace halvex::filter
