// The /stopwords endpoints.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/admin_state.hpp"

namespace halvex::server {

// GET /stopwords: {"stopwords":[{"id","locale","stopwords"}...]}, unsorted.
Response list_stopwords_handler(AdminState& state, const Request& request);
// PUT /stopwords/{id} with {"id"?, "stopwords", "locale"?}: the set as stored under the path
// id; 500 "Failed to persist stopwords: {}" when stopwords.json could not be written
// (nothing changes).
Response upsert_stopwords_handler(AdminState& state, const Request& request);
// GET /stopwords/{id}: the set; 404 "Stopword set `{}` not found.".
Response get_stopwords_handler(AdminState& state, const Request& request);
// DELETE /stopwords/{id}: {"id":...}; 404 as above; 500 as for PUT (the set then stays).
Response delete_stopwords_handler(AdminState& state, const Request& request);

// Replaces the placeholders of the four /stopwords routes. `state->stopwords` must be set.
void install_stopword_routes(Router& router, std::shared_ptr<AdminState> state);

}  // namespace halvex::server
