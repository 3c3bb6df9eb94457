// The facet parameters of a search: `facet_by` (plain fields and `$Collection(...)` entries),
// `max_facet_values` and `facet_query`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "index/facet_counts.hpp"
#include "search/search_request.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

// A field of a referenced collection to count, names as written.
struct ReferenceFacet {
  std::string collection;
  std::string field;
  bool operator==(const ReferenceFacet&) const = default;
};

struct FacetBy {
  std::vector<index::FacetField> fields;   // plain fields, in the order written
  std::vector<ReferenceFacet> references;  // from the `$` entries, in the order written
  // The name of every facet entry (`$collection.field` for a pair), in the order written.
  std::vector<std::string> names;
};

// Splits `text` at commas outside parentheses; blank entries are skipped. An entry starting
// with '$' is `$Collection(field, ...)` and gives one pair per listed field (none without
// the parenthesis); every other entry must be a schema field with faceting enabled, else
// ErrorKind::BadRequest with the user-facing message. A field or pair named twice is counted
// once, where it is first named (every entry is still checked).
Result<FacetBy> parse_facet_by(std::string_view text, const schema::Schema& schema);

// Puts `counts` in the order `facet_by` names them; entries it does not name keep their order,
// after the named ones.
void order_facets_as_named(std::vector<index::FacetCounts>& counts, const FacetBy& facet_by);

// `max_facet_values`: absent gives 10, 0 gives 1, above 1000 gives 1000.
std::size_t effective_max_facet_values(std::optional<std::uint64_t> requested);
// What one segment keeps of each facet: everything when the merge of segments cuts.
std::size_t segment_max_facet_values(const SearchRequest& request);

// `facet_query` "field: text" split at its first ':', both sides trimmed; nullopt when absent
// or without ':'.
std::optional<index::FacetQuery> parse_facet_query(std::optional<std::string_view> text);

}  // namespace halvex::search
