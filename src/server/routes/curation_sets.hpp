// The /curation_sets endpoints: sets and the items inside a set.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/admin_state.hpp"

namespace halvex::server {

// Every change answers 500 "Failed to persist curation sets: {}" when curation_sets.json could
// not be written; nothing changes then. A published change bumps the settings generation.

// GET /curation_sets: every set in the list form, by name in byte order.
Response list_curation_sets_handler(AdminState& state, const Request& request);
// PUT /curation_sets/{name} with {"name"?, "description"?, "items"}: the set as stored under
// the path name; 400 "Every curation item must have an `id`." for an item without one, and 400
// with the parser's message for an item whose `filter_by` a search of a collection listing the
// set (`collections`, null: none) would refuse.
Response upsert_curation_set_handler(AdminState& state, const Request& request,
                                     CollectionsState* collections);
// GET /curation_sets/{name}: the set; 404 "Curation set `{}` not found.".
Response get_curation_set_handler(AdminState& state, const Request& request);
// DELETE /curation_sets/{name}: {"name":...}; 404 as for GET.
Response delete_curation_set_handler(AdminState& state, const Request& request);
// GET /curation_sets/{name}/items: the set's items in the list form; 404 as for GET.
Response list_curation_items_handler(AdminState& state, const Request& request);
// GET /curation_sets/{name}/items/{id}: the first item of that id; 404 "Curation item `{}`
// not found in set `{}`." (also when the set is missing).
Response get_curation_item_handler(AdminState& state, const Request& request);
// PUT /curation_sets/{name}/items/{id}: replaces the first item of the id in place, else
// appends; the body is read before the set is looked up; 404 "Curation set `{}` not found.";
// an item's `filter_by` is refused as the set's PUT refuses it.
Response upsert_curation_item_handler(AdminState& state, const Request& request,
                                      CollectionsState* collections);
// DELETE /curation_sets/{name}/items/{id}: removes every item of the id: {"id":...}; 404 as
// for GET of an item.
Response delete_curation_item_handler(AdminState& state, const Request& request);

// Replaces the placeholders of the eight /curation_sets routes. `state->curation_sets` must
// be set; `collections` (may be null) are those whose schemas may list a set.
void install_curation_set_routes(Router& router, std::shared_ptr<AdminState> state,
                                 std::shared_ptr<CollectionsState> collections);

}  // namespace halvex::server
