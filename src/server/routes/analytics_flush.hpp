// POST /analytics/flush: the pending counts written into their collections.
#pragma once

#include <memory>

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// Flushes the pending counts of the rules the key may flush (services::flush_analytics) in
// one job on the request pool. {"ok":true}; a batch whose write fails is put back and the
// answer is the first failure's; 500 "Analytics flush task failed: {}" when the job did not
// run to its end (the batches it did not reach are put back).
Response analytics_flush_handler(const std::shared_ptr<CollectionsState>& state, Request& request);

}  // namespace halvex::server
