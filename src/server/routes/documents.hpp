// The single-document endpoints: POST /collections/{name}/documents and GET, PATCH and
// DELETE /collections/{name}/documents/{id}, over services/documents.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

Response create_document_handler(const std::shared_ptr<CollectionsState>& state, Request& request);
Response get_document_handler(const AppState& app, CollectionsState& state, Request& request);
Response update_document_handler(const std::shared_ptr<CollectionsState>& state, Request& request);
Response delete_document_handler(const std::shared_ptr<CollectionsState>& state, Request& request);

}  // namespace halvex::server
