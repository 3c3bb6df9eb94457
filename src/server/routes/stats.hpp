// The JSON monitoring endpoints: machine figures and per-collection statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

// GET /metrics.json: six decimal strings, memory read afresh on every request.
Response metrics_json_handler(AppState& app);
// GET /admin/stats and GET /stats.json: the collections listed are those the request's key
// may access.
Response admin_stats_handler(AppState& app, const CollectionsState& collections,
                             std::uint16_t ingest_port, const Request& request);

// The value in bytes of one "Key:   123 kB" line of a /proc/meminfo text; nullopt without it.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);

// Processors this process may use: the affinity mask, lowered by a cgroup CPU quota (whole
// processors, rounded up); 1 when nothing can be read.
std::uint64_t usable_processor_count();
// The same rule over given figures: `affinity` 0 means unknown; `cpu_max` is the text of a
// cgroup v2 "cpu.max" file ("max 100000", "150000 100000"), empty when absent.
std::uint64_t usable_processors_from(std::uint64_t affinity, std::string_view cpu_max);

}  // namespace halvex::server
