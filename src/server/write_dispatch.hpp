// Where a document write runs: on its I/O worker, or on the provider pool when it embeds.
#pragma once

#include <functional>

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// Runs `handler` on the provider pool and answers from there. The job owns the request, its
// body moved in.
Response answer_off_worker(Request& request, std::function<Response(Request&)> handler);

// Runs `handler` here, or, when the collection named by the path's `name` embeds documents
// (services::collection_embeds), on the provider pool, answering from there: no I/O worker
// waits while an embeddings endpoint answers.
Response write_off_worker_when_embedding(CollectionsState& state, Request& request,
                                         std::function<Response(Request&)> handler);

}  // namespace halvex::server
