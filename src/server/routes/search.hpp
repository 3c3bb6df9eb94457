// GET /collections/{name}/documents/search: the search of one collection, and the pieces of it
// that the multi-search shares.
#pragma once

#include <memory>

#include "collection/collection.hpp"
#include "common/result.hpp"
#include "schema/schema_def.hpp"
#include "search/request_building.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"
#include "server/http_types.hpp"
#include "server/routes/collections_state.hpp"

namespace halvex::auth {
struct ResolvedKey;
struct ScopedKeyParams;
}
namespace halvex::synonyms {
class SynonymRegistry;
}

namespace halvex::collection {
class RequestJoins;
}

namespace halvex::server {

struct AppState;

Response search_handler(CollectionsState& collections, AppState& app, Request& request);

// search_handler, moved to the provider pool and answered from there when the search calls
// out to a language model or an embeddings endpoint: no I/O worker waits on a provider.
Response search_off_worker_when_calling_out(CollectionsState& collections, AppState& app,
                                            Request& request);

// The joins of a search whose filter, sort, facets, key filter or include list hold a `$`
// (else null); each joined collection is checked against `key` for documents:search.
std::unique_ptr<collection::RequestJoins> make_request_joins(
    const CollectionsState& collections, const auth::ResolvedKey* key, const std::string& resolved,
    std::shared_ptr<const schema::Schema> schema, const search::SearchRequest& request,
    const std::optional<std::string>& include_fields);

// The restrictions a scoped key puts on a search.
search::ScopedRestrictions key_restrictions(const auth::ScopedKeyParams& params);

// A scoped key's fields on top of the request's projection: its include_fields narrow and its
// exclude_fields widen what every hit shows, in the document and in the highlights.
void project_for_key(search::SearchResponse& response, const search::ScopedRestrictions& key);

// The search of one collection snapshot: every segment, and for a realtime collection its
// overlay. A vector query is resolved first (its document form from the live copy) and a
// realtime overlay's vectors are scanned flat. Errors are BadRequest with the engine's message.
Result<search::SearchResponse> search_collection_snapshot(
    const collection::Collection& collection, const collection::Collection::Snapshot& snap,
    const schema::Schema& schema, const search::SearchRequest& request,
    const synonyms::SynonymRegistry* synonym_registry, const search::StopwordLookup* stopwords,
    const collection::RequestJoins* joins = nullptr);

}  // namespace halvex::server
