// The filter of a search request: its own filter_by and the filters that a scoped key (or a
// rule) adds, each parsed on its own and joined as trees with AND.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "filter/filter_node.hpp"
#include "search/search_request.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

// True when the request filters at all.
bool request_has_filter(const SearchRequest& request);

// The added filters first, then filter_by; nullopt when none is given or all are blank. The
// first text that does not parse alone fails with its BadRequest message.
Result<std::optional<filter::FilterNode>> parse_request_filter(const SearchRequest& request,
                                                               const schema::Schema& schema);

// The added filters alone, joined with AND: the bound every returned document stays within,
// pinned ones included. nullopt when there are none.
Result<std::optional<filter::FilterNode>> parse_scope_filter(const SearchRequest& request,
                                                             const schema::Schema& schema);

}  // namespace halvex::search
