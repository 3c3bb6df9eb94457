// The stop words of one search, read from the stop-word registry once per request.
#pragma once

#include "search/search_request.hpp"
#include "search/stopword_registry.hpp"

namespace halvex::search {

// A StopwordLookup holding a copy of the lower-cased words of the set the request names,
// taken now under the registry's read lock: every segment of the search sees the same words,
// whatever changes meanwhile. A set that does not exist gives none (nothing is dropped).
StopwordLookup make_stopword_lookup(const StopwordRegistry& registry, const SearchRequest& request);

}  // namespace halvex::search
