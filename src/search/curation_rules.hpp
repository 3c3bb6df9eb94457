// Curation rules in a search: which items of the collection's curation sets apply to one
// request, and how their pins, hides, filters, sorts, query rewrites and metadata are folded
// into it before the engine runs.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_request.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

class CurationRegistry;

// The curation switch of a search: `enable_curations` when given, else `enable_overrides`
// when given, else on.
bool curation_enabled(std::optional<bool> enable_curations, std::optional<bool> enable_overrides);

// Splits at every ',', trims Unicode white space from each piece and drops the empty ones and
// the repeated ones (the curation tags of a search).
std::vector<std::string> split_nonempty_comma_list(std::string_view text);

// Applies the items of the sets that `schema.curation_sets` names to `request` and returns the
// metadata of the first applying item that has one. Off (`enabled` false) or without
// `curation_sets` it changes nothing. Items are walked by id in byte order (ties: set-list,
// then stored order); an item without `stop_processing` ends the walk once it applies.
// Pins and hides are written as lists (pinned_list, hidden_list) with pinned_hits and
// hidden_hits as their text; rule filters go to filter_by_parts, each parsed alone (against
// the complete schema: they are the operator's, counted in rule_filters), with filter_by as
// the joined text. Reads only the request's q and filter_by as given. The wall
// clock (common::unix_seconds) decides the items' time windows. Never fails.
std::optional<boost::json::value> apply_curation_rules(const CurationRegistry& registry,
                                                       const schema::Schema& schema,
                                                       SearchRequest& request, bool enabled,
                                                       std::span<const std::string> tags);

}  // namespace halvex::search
