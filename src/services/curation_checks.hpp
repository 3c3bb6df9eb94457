// Curation rule filters checked against the collections that list their sets: a set change
// and a collection's creation or schema change are refused when a search would refuse a rule.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collection/collection_error.hpp"
#include "common/result.hpp"
#include "schema/schema_def.hpp"
#include "search/curation_set.hpp"

namespace halvex::services {

struct CollectionsState;

// The first of `items` whose filter_by a search of the collection `collection` with `schema`
// (prepared) would refuse, and the parser's error: the filter is read as the operator wrote it
// against the complete schema, its JOIN leaves checked as a search checks them.
struct RefusedRuleFilter {
  const search::CurationItem* item = nullptr;
  Error error;
};
std::optional<RefusedRuleFilter> first_refused_rule_filter(
    const CollectionsState& state, const std::string& collection,
    const std::shared_ptr<const schema::Schema>& schema,
    std::span<const search::CurationItem> items);

// The schemas of the collections that list `set_name`: the live ones and the suspended ones
// (which keep their schema until they are resumed), each prepared, with its name.
std::vector<std::shared_ptr<const schema::Schema>> schemas_listing_set(CollectionsState& state,
                                                                       std::string_view set_name);

// For a collection created with, or changed to, `schema` (prepared): the refusal when an item of
// a set it lists has a filter that a search of it would refuse. The message names the set, the
// item and the collection, and with `quote` (the change's key may read curation sets) the
// parser's message too.
std::optional<collection::CollectionError> refuse_listed_rule_filters(
    const CollectionsState& state, const std::shared_ptr<const schema::Schema>& schema, bool quote);

}  // namespace halvex::services
