// The /stemming/dictionaries endpoints: list, read one, import.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/admin_state.hpp"

namespace halvex::server {

// GET /stemming/dictionaries: {"dictionaries":[ids ascending]}.
Response list_stemming_dictionaries_handler(AdminState& state, const Request& request);
// GET /stemming/dictionaries/{id}: {"id","words":[{"word","root"}...]} words ascending; 404
// "Stemming dictionary `{}` not found.".
Response get_stemming_dictionary_handler(AdminState& state, const Request& request);
// POST /stemming/dictionaries/import?id=: JSON lines of {"word","root"} merged into the
// dictionary; text/plain answer of the accepted lines in compact form. 400 for an unreadable
// line or an empty body; 500 "Failed to persist stemming dictionaries: {}" when the file
// could not be written (nothing changes).
Response import_stemming_dictionary_handler(AdminState& state, const Request& request);

// Replaces the placeholders of the three /stemming/dictionaries routes.
void install_stemming_routes(Router& router, std::shared_ptr<AdminState> state);

}  // namespace halvex::server
