// The /synonym_sets endpoints: sets and the items inside a set.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/admin_state.hpp"

namespace halvex::server {

// Every change answers 500 "Failed to persist synonyms: {}" when synonyms.json could not be
// written; nothing changes then.

// GET /synonym_sets: {"synonym_sets":[...]} in the list form (items before name), unsorted.
Response list_synonym_sets_handler(AdminState& state, const Request& request);
// GET /synonym_sets/{name}: the set; 404 "Synonym set `{}` not found.".
Response get_synonym_set_handler(AdminState& state, const Request& request);
// PUT /synonym_sets/{name} with {"name"?, "items"}: the set as stored under the path name.
Response upsert_synonym_set_handler(AdminState& state, const Request& request);
// DELETE /synonym_sets/{name}: {"name":...}; 404 as for GET.
Response delete_synonym_set_handler(AdminState& state, const Request& request);
// GET /synonym_sets/{name}/items: the set's items; 404 as for GET.
Response list_synonym_items_handler(AdminState& state, const Request& request);
// GET /synonym_sets/{name}/items/{id}: the first item of that id; 404 "Synonym item `{}` not
// found in set `{}`." (also when the set is missing).
Response get_synonym_item_handler(AdminState& state, const Request& request);
// PUT /synonym_sets/{name}/items/{id} with {"id"?, "synonyms", ...}: replaces the first item
// of the id in place, else appends; 404 "Synonym set `{}` not found.".
Response upsert_synonym_item_handler(AdminState& state, const Request& request);
// DELETE /synonym_sets/{name}/items/{id}: removes every item of the id: {"id":...}; 404 as
// for GET of an item.
Response delete_synonym_item_handler(AdminState& state, const Request& request);

// Replaces the placeholders of the eight /synonym_sets routes. `state->synonyms` must be set.
void install_synonym_set_routes(Router& router, std::shared_ptr<AdminState> state);

}  // namespace halvex::server
