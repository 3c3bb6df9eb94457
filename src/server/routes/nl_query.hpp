// The natural-language query path of the search endpoint: the schema prompt and its cache,
// the model call, and the rules by which the model's answer changes the request.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "search/search_request.hpp"
#include "server/service_state.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::index {
struct IndexSegment;
}

namespace halvex::server {

// The system prompt generated from a schema and its primary segment: a 397-byte header, one
// row per listed field, a 1415-byte tail.
std::string build_nl_schema_prompt(const schema::Schema& schema,
                                   const index::IndexSegment& primary);

// The generated prompt of a collection, built at most once a day per collection and schema:
// an entry is keyed by the collection's name and belongs to one schema object, so a changed
// schema or a dropped collection (whose schema is gone) never reuses it. Entries of schemas
// that are gone are evicted on the next build.
std::string cached_nl_schema_prompt(const std::string& collection,
                                    const std::shared_ptr<const schema::Schema>& schema,
                                    const index::IndexSegment& primary);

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
