// AppState: the one shared application state of the HTTP side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/ip_allowlist.hpp"
#include "server/server_options.hpp"
#include "server/update_status.hpp"
#include "services/build_lock.hpp"

namespace halvex::server {

using services::BuildLock;

// Created once by the server and shared with every handler and middleware. Members are never
// replaced after creation; those that change do so through their own atomics and locks. The
// collections, their registries and the admin registries live in CollectionsState
// (services/collections_state.hpp), which the handlers capture.
struct AppState {
  std::uint64_t memory_limit_bytes = 0;  // 0: no limit
  std::atomic<std::uint64_t> slow_query_threshold_ms{0};
  std::shared_ptr<const ServerOptions> config;
  std::shared_ptr<HttpMetricsSink> metrics;  // may be null
  std::shared_ptr<const std::vector<IpRange>> ip_allowlist;
  std::shared_ptr<const UpdateStatus> update_status;  // null: no check runs
  // Taken by collection creation, alias upserts, drops, suspends, resumes and binary imports:
  // one at a time, in arrival order. Handlers run on worker threads, so blocking is fine; a
  // drop's clean-up job releases it from its own thread.
  BuildLock collection_build_lock;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

}  // namespace halvex::server
