// The /collections endpoints: creation, description and listing; and the installation of
// every collection and document route.
#pragma once

#include <memory>
#include <string>

#include "collection/collection_error.hpp"
#include "schema/schema_description.hpp"
#include "server/api_error.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// The one mapping of registry errors: AlreadyExists 409, NotFound 404, Unavailable 503,
// Invalid and LimitReached 400, each with its message.
ApiError from_collection_error(const collection::CollectionError& error);

// 200 with the description in its fixed member order.
Response write_collection_description(const schema::CollectionSummary& summary);

// 404 "Collection `{}` not found." with the name as the path spells it.
Response collection_not_found(std::string_view name);

Response create_collection_handler(CollectionsState& collections, AppState& app, Request& request);
Response get_collection_handler(CollectionsState& collections, Request& request);
Response list_collections_handler(CollectionsState& collections, Request& request);

// Replaces the placeholders of the collection, document and import routes in `router`.
void install_collection_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
