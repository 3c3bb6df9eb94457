// The operations endpoints (snapshot, overlay compaction, cache clear, schema changes, runtime
// configuration), and the installation of every health, statistics, operations and update
// route.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;
struct ServerRoutes;

// Settings of these routes that the server options do not carry.
struct OperationsSettings {
  bool allow_drop_collection = true;
  std::string api_base;  // the maker's service
  std::uint16_t ingest_port = 0;
};

Response snapshot_handler(const std::shared_ptr<CollectionsState>& collections, Request& request);
Response db_compact_handler(const std::shared_ptr<CollectionsState>& collections);
Response cache_clear_handler(CollectionsState& collections);
Response schema_changes_handler();
Response runtime_config_handler(AppState& app, Request& request);

// Wires the health, debug, statistics and operations routes into `routes.api` and the update
// download into `routes.update`.
void install_operations_routes(ServerRoutes& routes, std::shared_ptr<CollectionsState> collections,
                               OperationsSettings settings);

}  // namespace halvex::server
