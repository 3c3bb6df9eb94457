// POST and GET /analytics/events and GET /analytics/status.
#pragma once

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// POST /analytics/events with {"name","event_type","data"}: {"ok":true}. 400 for an unknown
// rule, an event type other than the rule's, a query event without data.q, or data texts
// over 65536 bytes; 403 when the key may not touch the rule's collections. To a key with a
// document filter: 404 for a named document it does not see, 403 for a query rule's event and
// for a counter event that would take a target out of the filter (analytics_event_scope).
// Nothing changes on a refusal.
Response post_analytics_event_handler(CollectionsState& state, Request& request);
// GET /analytics/events?user_id=&name=&n=: {"events":[...]}, newest first, at most 1000; to a
// key with a document filter only the entries naming documents it sees.
Response get_analytics_events_handler(CollectionsState& state, Request& request);
// GET /analytics/status: the seven counters.
Response analytics_status_handler(CollectionsState& state, Request& request);

}  // namespace halvex::server
