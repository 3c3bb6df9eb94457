// The collection lifecycle's work on files and state: the clean-up after a drop and the
// suspended-collection check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halvex::collection {
class Collection;
}

namespace halvex::services {

struct CollectionsState;

// Removes what a dropped collection left: its index files, its overlay flush task (closed,
// waited for within a bound) and its overlay store; then lets the collection go.
void remove_collection_leftovers(CollectionsState& state, const std::string& name,
                                 std::shared_ptr<collection::Collection> removed);

// True when `name` is a suspended collection (its entry kept in collections.json).
bool is_suspended_collection(CollectionsState& state, std::string_view name);

}  // namespace halvex::services
