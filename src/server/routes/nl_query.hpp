// The natural-language query path of the search endpoint: the schema prompt and its cache,
// the model call, and the rules by which the model's answer changes the request.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "search/search_request.hpp"
#include "server/service_state.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::index {
struct IndexSegment;
}
namespace halvex::auth {
struct ResolvedKey;
}
namespace halvex::services {
struct SearchTarget;
}

namespace halvex::server {

// What a scoped key may see of the schema prompt.
struct NlPromptScope {
  // The key's view of the schema (search/key_schema_view.hpp): a field its lists hide gets no
  // row. Null: every field has its row.
  const schema::Schema* view = nullptr;
  // For a key with a filter: by field id, the values of each faceted string field among the
  // documents the filter admits, most frequent first, at most 11 (an eleventh says there are
  // more). A field without an entry has none. Null: the primary segment's values.
  const std::unordered_map<std::uint16_t, std::vector<std::string>>* values = nullptr;
};

// The system prompt generated from a schema and its primary segment: a 397-byte header, one
// row per listed field, a 1415-byte tail. `scope` narrows it to what a scoped key may see.
std::string build_nl_schema_prompt(const schema::Schema& schema, const index::IndexSegment& primary,
                                   const NlPromptScope& scope = {});

// The generated prompt of a collection, built at most once a day per collection and schema:
// an entry is keyed by the collection's name and belongs to one schema object, so a changed
// schema or a dropped collection (whose schema is gone) never reuses it. Entries of schemas
// that are gone are evicted on the next build.
std::string cached_nl_schema_prompt(const std::string& collection,
                                    const std::shared_ptr<const schema::Schema>& schema,
                                    const index::IndexSegment& primary);

// The schema prompt as `key` may see it, from the snapshot the search reads. A key without a
// filter or field lists gets the cached prompt; any other key one built for it alone, never
// cached: it holds no field the key's lists hide, and its example values come only from
// documents the key's filter admits (counted as the key's facets would be, over every segment
// and the overlay). A cache entry per scoped key would grow without bound, as anyone holding
// a parent key may sign new ones.
std::string nl_schema_prompt_for_key(CollectionsState& state, const services::SearchTarget& target,
                                     const auth::ResolvedKey* key);

// What the model's answer changes. `filter_by` of the model is kept apart: the search joins it
// to the request's filter as a parsed tree; the echo shows "({request}) && ({model})".
struct NlQueryChanges {
  std::optional<std::string> model_filter;
  std::optional<std::string> echoed_filter;
};

// Applies "q", "filter_by", "sort_by" and "query_by" of the answer object to `request`.
NlQueryChanges apply_nl_query_params(search::SearchRequest& request,
                                     const boost::json::object& answer);

}  // namespace halvex::server
