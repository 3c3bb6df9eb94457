// POST and GET /analytics/events and GET /analytics/status.
#pragma once

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// POST /analytics/events with {"name","event_type","data"}: {"ok":true}. 400 for an unknown
// rule, an event type other than the rule's, a query event without data.q, or data texts
// over 65536 bytes; 403 when the key may not touch the rule's collection. Nothing changes
// on a refusal.
Response post_analytics_event_handler(CollectionsState& state, Request& request);
// GET /analytics/events?user_id=&name=&n=: {"events":[...]}, newest first, at most 1000.
Response get_analytics_events_handler(CollectionsState& state, Request& request);
// GET /analytics/status: the seven counters.
Response analytics_status_handler(CollectionsState& state, Request& request);

}  // namespace halvex::server
