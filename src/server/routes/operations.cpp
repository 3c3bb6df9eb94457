// The operations endpoints and the installation of the operations route family.
#include "server/routes/operations.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics_state.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/record_reader.hpp"
#include "search/search_cache.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/extract.hpp"
#include "server/routes/answer_later.hpp"
#include "server/routes/collections_query.hpp"
#include "server/routes/health.hpp"
#include "server/routes/stats.hpp"
#include "server/routes/update.hpp"
#include "server/server.hpp"
#include "services/collection_lifecycle.hpp"
#include "services/persist_jobs.hpp"
#include "services/snapshot_copy.hpp"

namespace halvex::server {
namespace fs = std::filesystem;
namespace {

// Answers the operations endpoints and binds them, with the health, statistics and update
// handlers, to their routes. Snapshot and compaction take the list of collections first, then give
// answer_from_blocking_pool a job and a function that words its failure; the other handlers here
// build their answer directly. Route handlers and jobs hold the collection state through shared
// pointers, so it lives as long as any of them. The settings are taken apart at installation, and
// each handler keeps its own copy of what it needs.
constexpr std::string_view kSuccess = "{\"success\":true}";

// The snapshot job: saves every persisted collection, then copies the data directory. The
// failure is a BadRequest when it was the snapshot path's.
std::optional<ApiError> snapshot_job(
    CollectionsState& state, const std::vector<std::shared_ptr<collection::Collection>>& list,
    const std::optional<fs::path>& target) {
  // Saving comes before copying, so that the copy can hold what was just saved. The first save
  // that fails ends the job, and nothing is copied.
  for (const auto& c : list) {
    if (!c->schema()->persistence_enabled) continue;
    if (auto saved = services::persist_job(state, c, {}); !saved) {
      return ApiError(ApiError::Internal,
                      fmt::format("persist `{}`: {}", c->name(), saved.error().message));
    }
  }
  // Without a target the job is a plain save of the persisted collections, and counts as a
  // success.
  if (!target) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& c : list) names.push_back(c->name());
  // analytics_pending.json and the collections a flush writes its kept counts into are copied
  // on one side of that write (the flush marks and unmarks the file under this lock).
  std::unique_lock<std::mutex> pending_file;
  // The lock object is declared outside the `if` so that it lasts through the copy to the end of
  // the function. Without analytics it holds no mutex.
  if (state.analytics) pending_file = state.analytics->lock_pending_file();
  // The data directory is dereferenced unchecked: snapshot_handler answers before starting the job
  // when there is none.
  if (auto copied = services::copy_data_dir_snapshot(*state.data_dir, *target, names); !copied) {
    if (copied.error().kind == ErrorKind::BadRequest) return ApiError::from(copied.error());
    return ApiError(ApiError::Internal,
                    fmt::format("copy to snapshot_path: {}", copied.error().message));
  }
  return std::nullopt;
}

const common::RecordShape& runtime_config_shape() {
  // Built on the first call and shared by later ones; the language makes that first initialisation
  // thread-safe.
  static const common::RecordShape shape("RuntimeConfigBody", {{"log-slow-requests-time-ms"}});
  return shape;
}

}  // namespace

Response snapshot_handler(const std::shared_ptr<CollectionsState>& collections, Request& request) {
  const QueryParams query(request.query);
  auto path = query.text("snapshot_path");
  if (!path) return path.error();
  if (!collections->data_dir) {
    return ApiError(ApiError::Internal, "no data directory").into_response();
  }
  std::optional<fs::path> target;
  // Two levels are read here: a failure to read the parameter was answered above, while an empty
  // inner value means no path was given and leaves `target` empty.
  if (*path) {
    // Resolved before the job starts, so a path that is refused costs no saving.
    auto resolved = services::resolve_snapshot_path(*collections->data_dir, **path);
    if (!resolved) return ApiError::from(resolved.error()).into_response();
    target = std::move(*resolved);
  }
  // The list holds shared pointers, so its collections stay alive until the job is done even if
  // the registry lets go of them.
  auto list = collections->registry->snapshot();
  return answer_from_blocking_pool(
      *collections,
      [collections, list = std::move(list), target] {
        hold_job_for_tests("snapshot");
        if (auto failed = snapshot_job(*collections, list, target)) return failed->into_response();
        return Response::json(std::string(kSuccess));
      },
      [](std::string_view what) {
        return ApiError(ApiError::Internal, fmt::format("Snapshot task failed: {}", what))
            .into_response();
      });
}

Response db_compact_handler(const std::shared_ptr<CollectionsState>& collections) {
  auto list = collections->registry->snapshot();
  // One job compacts the collections in turn (see compact_all_realtime).
  return answer_from_blocking_pool(
      *collections,
      [collections, list = std::move(list)] {
        hold_job_for_tests("db compact");
        auto count = services::compact_all_realtime(collections, list);
        if (!count) return ApiError::from(count.error()).into_response();
        // Doubled braces print as single ones: a count of 3 gives
        // {"compacted_collections":3,"success":true}.
        return Response::json(
            fmt::format("{{\"compacted_collections\":{},\"success\":true}}", *count));
      },
      [](std::string_view what) {
        return ApiError(ApiError::Internal, fmt::format("Compaction task failed: {}", what))
            .into_response();
      });
}

Response cache_clear_handler(CollectionsState& collections) {
  // A server without a search cache has nothing to clear and still answers success.
  if (collections.search_cache) collections.search_cache->clear();
  return Response::json(std::string(kSuccess));
}

Response schema_changes_handler() { return Response::json("[]"); }

Response runtime_config_handler(AppState& app, Request& request) {
  if (auto refusal = check_json_content_type(request)) return *refusal;
  std::optional<std::int64_t> threshold;
  auto st = common::read_json_text(request.body, common::kRequestText, [&](common::JsonCursor& c) {
    return c.read_record(runtime_config_shape(), [&](common::JsonCursor& m, std::size_t) {
      // The field's index is ignored because the shape has a single field.
      return m.read_opt_i64(threshold);
    });
  });
  if (!st) return json_body_refusal(st.error());
  // A body that was read without error but set no threshold is refused here, before the stored
  // value is touched.
  if (!threshold) {
    return ApiError(ApiError::BadRequest,
                    "Unsupported config. Supported: log-slow-requests-time-ms.")
        .into_response();
  }
  // Negative numbers become 0 before the cast; -1 would otherwise turn into 18446744073709551615.
  // Relaxed order is enough because no other data is published along with the number.
  app.slow_query_threshold_ms.store(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, *threshold)), std::memory_order_relaxed);
  return Response::json(std::string(kSuccess));
}

void install_operations_routes(ServerRoutes& routes, std::shared_ptr<CollectionsState> collections,
                               OperationsSettings settings) {
  Router& api = routes.api;
  const bool allow_drop = settings.allow_drop_collection;
  // Registers the same handler for GET and HEAD. The first call must copy `h`, since the second
  // one moves it away.
  const auto get = [&api](std::string_view pattern, Handler h) {
    api.set_handler("GET", pattern, h);
    api.set_handler("HEAD", pattern, std::move(h));
  };
  get("/health", [allow_drop](AppState& app, Request&) { return health_handler(app, allow_drop); });
  get("/health/ready",
      [collections](AppState&, Request&) { return health_ready_handler(*collections); });
  get("/debug", [](AppState&, Request&) { return debug_handler(); });
  get("/debug/malloc", [](AppState&, Request&) { return debug_malloc_handler(); });
  get("/metrics.json", [](AppState& app, Request&) { return metrics_json_handler(app); });
  const std::uint16_t ingest_port = settings.ingest_port;
  // One handler serves both statistics paths, so their answers cannot drift apart.
  const Handler stats = [collections, ingest_port](AppState& app, Request& request) {
    return admin_stats_handler(app, *collections, ingest_port, request);
  };
  get("/admin/stats", stats);
  get("/stats.json", stats);
  // The operations that act on the server are bound to POST directly, not through `get`, and so
  // have no HEAD twin.
  api.set_handler("POST", "/operations/snapshot", [collections](AppState&, Request& request) {
    return snapshot_handler(collections, request);
  });
  api.set_handler("POST", "/operations/db/compact",
                  [collections](AppState&, Request&) { return db_compact_handler(collections); });
  api.set_handler("POST", "/operations/cache/clear",
                  [collections](AppState&, Request&) { return cache_clear_handler(*collections); });
  get("/operations/schema_changes", [](AppState&, Request&) { return schema_changes_handler(); });
  api.set_handler("POST", "/config", runtime_config_handler);

  // The string is moved out of `settings` last; the other two settings were copied into locals
  // above. This route goes to the update router with an open scope, not to `api`.
  routes.update.add(
      "GET", "/api/update/download",
      [api_base = std::move(settings.api_base)](AppState& app, Request& request) {
        return update_download_handler(app, request, api_base);
      },
      RouteGroup::Update, auth::RouteScope::open());
}

}  // namespace halvex::server
