// The dashboard's endpoints: saved queries (/api/studio/queries) and the relays to the maker's
// service (/api/feedback, /api/share-query, /api/ai/chat).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "server/server.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// The saved-query file <data_dir>/studio/queries.json; saves and deletes run one at a time.
struct SavedQueryStore {
  std::filesystem::path data_dir;
  std::mutex write_mutex;
};

Response list_saved_queries_handler(SavedQueryStore& store);
Response save_query_handler(SavedQueryStore& store, const Request& request);
Response delete_saved_query_handler(SavedQueryStore& store, const Request& request);

// The client address passed on as X-Forwarded-For: the first entry of x-forwarded-for
// (trimmed), else x-real-ip, each only when it holds visible ASCII and tabs alone.
std::optional<std::string> relay_client_address(const Headers& headers);

// The feedback and share relays answer later, from a provider-pool thread; the chat relay
// streams from one.
Response feedback_handler(std::string_view api_base, const Request& request);
Response share_query_handler(std::string_view api_base, const Request& request);
Response ai_chat_handler(std::string_view api_base, const Request& request);

struct StudioSettings {
  std::filesystem::path data_dir;
  std::string api_base;
};

// Registers the dashboard's endpoints in `routes.studio` (merged only when the dashboard is
// enabled).
void install_studio_routes(ServerRoutes& routes, StudioSettings settings);

}  // namespace halvex::server
