// The /analytics endpoints: rules (this file), events and status, flush; and their install.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics_rule.hpp"
#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// The collections a rule touches: its source and, when it has one, its destination. A key
// sees, changes and posts events to a rule only when it may touch all of them.
std::vector<std::string> rule_collections(const analytics::AnalyticsRule& rule);

// GET /analytics/rules: {"rules":[...]} in the map layout, by name, only the rules whose
// collections the key may touch.
Response list_analytics_rules_handler(CollectionsState& state, Request& request);
// GET /analytics/rules/{name}: the rule layout; 404 "Analytics rule `{}` not found."; 403 for
// a rule with a collection the key may not touch.
Response get_analytics_rule_handler(CollectionsState& state, Request& request);
// POST /analytics/rules with one rule or an array: the body echoed with sorted keys. 400 for
// a rule that does not read or validate (nothing stored), 403 for a collection or
// destination the key may not touch, 500 "Failed to persist analytics rules: {}" (nothing
// changes).
Response create_analytics_rule_handler(CollectionsState& state, Request& request);
// PUT /analytics/rules/{name}: the body over the stored rule, stored under the path's name;
// the rule layout. Errors as for POST.
Response put_analytics_rule_handler(CollectionsState& state, Request& request);
// DELETE /analytics/rules/{name}: {"name":...}; 404 as above; 500 as for POST (the rule then
// stays).
Response delete_analytics_rule_handler(CollectionsState& state, Request& request);

// Replaces the placeholders of the nine /analytics routes. `state->analytics` must be set.
void install_analytics_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
