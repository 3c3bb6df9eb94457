// parse_sort_by: the `sort_by` text of a search as a list of SortSpec clauses.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "search/sort_spec.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

// Splits `text` at commas outside parentheses and parses each non-blank clause
// ("field:asc", "_text_match:desc", "location(48.85, 2.35):asc",
// "price(func: gauss, origin: 100, scale: 10):desc", "$Products(price):desc") against
// `schema`, in text order. Blank text gives no clauses; a clause whose key an earlier clause
// sorts by already (in either order) is dropped. The first bad clause fails the parse with
// ErrorKind::BadRequest and its user-facing message. Pure.
Result<std::vector<SortSpec>> parse_sort_by(std::string_view text, const schema::Schema& schema);

// The error of a `_vector_distance` clause in a search without a vector query, or success.
Status check_vector_distance_clause(std::span<const SortSpec> specs, bool has_vector_query);

}  // namespace halvex::search
