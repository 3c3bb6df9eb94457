// The collection lifecycle endpoints: schema change, drop, suspend, resume and compaction on
// request; and the documents-by-filter and export endpoints. Each family has its own file.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collection_lifecycle.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

// PATCH /collections/{name}: changes the schema and re-indexes every live document; the
// collection is replaced in one swap once collections.json holds the new schema.
Response update_collection_handler(const std::shared_ptr<CollectionsState>& state,
                                   Request& request);
// DELETE /collections/{name}: under the build lock, which the clean-up job (file removal on
// the blocking pool) releases when it ends (services::drop_live_collection).
Response drop_collection_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                 Request& request);
// POST /collections/{name}/documents/compact: folds a realtime collection's overlay.
Response compact_documents_handler(const std::shared_ptr<CollectionsState>& state,
                                   Request& request);

// POST /collections/{name}/suspend and /resume (suspend_resume.cpp).
Response suspend_collection_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                    Request& request);
Response resume_collection_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                   Request& request);

// PATCH and DELETE /collections/{name}/documents (documents_by_filter.cpp).
Response update_documents_by_filter_handler(const std::shared_ptr<CollectionsState>& state,
                                            Request& request);
Response delete_documents_by_filter_handler(const std::shared_ptr<CollectionsState>& state,
                                            Request& request);

// GET /collections/{name}/documents/export (export.cpp).
Response export_documents_handler(const std::shared_ptr<CollectionsState>& state, Request& request);

using services::is_suspended_collection;

// Replaces the placeholders of the routes above in `router`.
void install_lifecycle_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
