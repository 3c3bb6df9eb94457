// POST /collections/{name}/documents/import: JSON lines, one result line per input line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"
#include "services/import_memory.hpp"

namespace halvex::server {

struct AppState;

// The memory admission of bulk loads, under the names the routes use.
using services::available_memory_bytes;
using services::check_import_memory;
using services::saturating_mul;

Response import_documents_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                  Request& request);

}  // namespace halvex::server
