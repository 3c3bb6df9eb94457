// Query embedding: a vector_query holding `[]` on a field with `embed` gets `q` embedded.
#pragma once

#include <cstdint>
#include <optional>

#include "schema/schema_def.hpp"
#include "search/search_request.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"

namespace halvex::server {

// Replaces the first `[]` of `request.vector_query` by the embedding of `request.q` (shortest
// decimals, no exponent) when the named field has an `embed` model. The answer to send
// instead: 400 when `q` is empty or `*` or the model call failed, 500 when the job was lost.
// `timeout_ms` and `attempts` are the search's remote_embedding_timeout_ms and
// remote_embedding_num_tries (absent: the model call's defaults).
std::optional<Response> embed_query_vector(CollectionsState& state, const schema::Schema& schema,
                                           search::SearchRequest& request,
                                           std::optional<std::uint64_t> timeout_ms,
                                           std::optional<std::uint64_t> attempts);

}  // namespace halvex::server
