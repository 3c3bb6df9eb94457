// Where a write request runs: never on its I/O worker. A write waits for the collection's
// write lock and for its save, so it runs on the write pool, after the writes of the same
// collection that came before it; a write that embeds runs on the provider pool.
#pragma once

#include <functional>
#include <string>

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// Runs `handler` on the provider pool and answers from there. The job owns the request, its
// body moved in.
Response answer_off_worker(Request& request, std::function<Response(Request&)> handler);

// Runs `handler` on the write pool in the queue of the path's `name` (server-wide changes
// without one share the queue "") and answers from there. The job owns the request, its body
// moved in; a handler that throws answers 500.
Response answer_as_write(CollectionsState& state, Request& request,
                         std::function<Response(Request&)> handler);

// As answer_as_write in the queue of `collection`, for a write whose collection is named in
// its body rather than its path (an agent tool call).
Response answer_as_write_to(CollectionsState& state, std::string collection, Request& request,
                            std::function<Response(Request&)> handler);

// As answer_as_write in the server-wide queue "": changes under the collection build lock
// that name no collection of their own (creation, aliases, conversation models).
Response answer_as_server_change(CollectionsState& state, Request& request,
                                 std::function<Response(Request&)> handler);

// As answer_as_write, or, when the collection named by the path's `name` embeds documents
// (services::collection_embeds), on the provider pool: the embeddings are fetched before the
// write lock is taken, and a provider that holds its answer holds no write of the collection.
Response write_off_worker_when_embedding(CollectionsState& state, Request& request,
                                         std::function<Response(Request&)> handler);

}  // namespace halvex::server
