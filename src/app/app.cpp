// async_main: the start-up sequence, serving and shutdown of the server process.
//
// The steps run strictly in order on the main thread; nothing is served before the HTTP
// server starts at the end.
#include "app/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "analytics/analytics.hpp"
#include "app/banner.hpp"
#include "app/collection_views.hpp"
#include "app/compaction_task.hpp"
#include "app/data_dir.hpp"
#include "app/http_metrics.hpp"
#include "app/panic.hpp"
#include "app/registry_loads.hpp"
#include "app/shutdown_signal.hpp"
#include "app/update_check.hpp"
#include "auth/key_registry.hpp"
#include "builder/build_pool.hpp"
#include "collection/alias_file.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection_registry.hpp"
#include "collection/segment_packing.hpp"
#include "common/allocator.hpp"
#include "common/bounded_pool.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/log_setup.hpp"
#include "config/config.hpp"
#include "index/memory_sampler.hpp"
#include "ingest/listener.hpp"
#include "llm/llm_state.hpp"
#include "llm/model_files.hpp"
#include "observability/metrics.hpp"
#include "persistence/component_jobs.hpp"
#include "persistence/curation_file.hpp"
#include "persistence/preset_file.hpp"
#include "persistence/stemming_file.hpp"
#include "persistence/stopword_file.hpp"
#include "persistence/synonym_file.hpp"
#include "search/curation_registry.hpp"
#include "search/preset_registry.hpp"
#include "search/stopword_registry.hpp"
#include "server/ip_allowlist.hpp"
#include "server/mcp/mcp_endpoint.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/analytics_rules.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/curation_sets.hpp"
#include "server/routes/import.hpp"
#include "server/routes/import_binary.hpp"
#include "server/routes/keys.hpp"
#include "server/routes/llm_models.hpp"
#include "server/routes/operations.hpp"
#include "server/routes/overrides.hpp"
#include "server/routes/presets.hpp"
#include "server/routes/stemming_dictionaries.hpp"
#include "server/routes/stopwords.hpp"
#include "server/routes/studio_routes.hpp"
#include "server/routes/synonym_sets.hpp"
#include "server/server.hpp"
#include "services/admin_state.hpp"
#include "services/analytics_flush.hpp"
#include "services/collection_lifecycle.hpp"
#include "services/collections_file.hpp"
#include "services/snapshot_copy.hpp"
#include "stemming/stemming_registry.hpp"
#include "synonyms/synonym_registry.hpp"
#include "vector/build_vector_index.hpp"

namespace halvex::app {
namespace {

constexpr std::string_view kTarget = "halvex_server";
constexpr std::string_view kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// How long shutdown waits for write requests still running (never answered, so nothing of
// theirs is acknowledged) and for flush tasks left with their own upkeep only. Acknowledged
// writes, queued saves and a running analytics flush are waited for as long as they take.
constexpr std::chrono::seconds kUnacknowledgedWaitLimit{10};
// How long shutdown waits for a compaction pass to end. Separate from the drain's bound, so a
// long segment rebuild never eats the time the flush tasks need.
constexpr std::chrono::seconds kCompactionStopLimit{5};
// Test seam: HALVEX_TEST_UNACKNOWLEDGED_WAIT_MS shortens kUnacknowledgedWaitLimit, so that a
// test sees the stop wait past it for what was acknowledged without taking its 10 s.
std::chrono::milliseconds unacknowledged_wait_limit() {
  if (const char* ms = std::getenv("HALVEX_TEST_UNACKNOWLEDGED_WAIT_MS"); ms && *ms) {
    const std::uint64_t v = std::min<std::uint64_t>(std::strtoull(ms, nullptr, 10), 86'400'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(v));
  }
  return kUnacknowledgedWaitLimit;
}
// While shutdown waits, it says what is left after a second and then every 5 s.
constexpr std::chrono::seconds kShutdownFirstReport{1};
constexpr std::chrono::seconds kShutdownReportEvery{5};

// A flush a request started is waited for, for as long as it takes, while the HTTP server no
// longer accepts but still answers: so the flush gets its answer out, and what it took is
// written or put back pending before the counts are saved. A flush that takes its turn from
// now on takes nothing (services::flush_analytics refuses it once writes are refused).
void wait_for_analytics_flush(analytics::AnalyticsState& stats) {
  std::chrono::milliseconds wait = kShutdownFirstReport;
  while (!stats.try_lock_flush(wait).owns_lock()) {
    log::info(kTarget, "Shutdown waits for the analytics flush to end");
    wait = kShutdownReportEvery;
  }
}

// The counts pending, owner by owner, for the ERROR that says they are lost.
std::string pending_counts_text(const analytics::PendingCounts& pending) {
  std::string out;
  auto add = [&](const std::string& rule, const std::string& collection, std::size_t n,
                 std::string_view what) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} in {}: {} {}", rule, collection, n, what);
  };
  for (const auto& b : pending.queries) add(b.rule.name, b.collection, b.counts.size(), "queries");
  for (const auto& b : pending.deltas) add(b.rule.name, b.collection, b.deltas.size(), "documents");
  return out;
}

// A clean stop flushes nothing (a flush may take longer than a stop may): the pending counts go
// to analytics_pending.json and the event log to analytics_events.json, and the next start
// holds them again. No flush runs by now (wait_for_analytics_flush). False, after an ERROR
// naming what is lost, when either file could not be written.
bool save_analytics_at_stop(analytics::AnalyticsState& stats,
                            const std::filesystem::path& data_dir) {
  bool saved = true;
  {
    const auto one_at_a_time = stats.lock_flush();
    if (auto st = analytics::save_analytics_pending(data_dir, stats); !st) {
      log::error(
          kTarget, "Shutdown with analytics counts not saved to disk",
          {{"counts", pending_counts_text(stats.pending_counts())}, {"error", st.error().message}});
      saved = false;
    }
  }
  if (auto st = analytics::save_analytics_events(data_dir, stats); !st) {
    log::error(
        kTarget, "Shutdown with analytics events not saved to disk",
        {{"events", std::uint64_t{stats.log_entries().size()}}, {"error", st.error().message}});
    saved = false;
  }
  return saved;
}

// What the drain still waits for, every few seconds.
void report_drain(const services::DrainLeft& left) {
  log::info(kTarget, "Shutdown waits for acknowledged writes and saves to reach disk",
            {{"unwritten_overlay_operations", std::uint64_t{left.unwritten}},
             {"overlay_stores_writing", std::uint64_t{left.stores_writing}},
             {"background_jobs", std::uint64_t{left.background_jobs}},
             {"unanswered_writes", std::uint64_t{left.writes_running}}});
}

// The test-only seams (HALVEX_TEST_*: simulated full disks, held builds, stalls, passed
// deadlines) change what the server does: a stray one in production must be seen.
void warn_of_test_seams() {
  std::string names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HALVEX_TEST_")) continue;
    if (!names.empty()) names += ", ";
    names += entry.substr(0, entry.find('='));
  }
  if (!names.empty()) {
    log::warn(kTarget, "Test-only environment variables are set", {{"variables", names}});
  }
}

// One line to standard error: the start-up errors that end the process with status 1.
int exit_with_line(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

server::ServerOptions server_options(const config::AppConfig& c) {
  server::ServerOptions o;
  o.api_addr = c.api_addr.to_string();
  o.cors_origins = c.cors_origins;
  o.max_http_body_bytes = c.max_http_body_bytes;
  o.query_timeout_ms = c.query_timeout_ms;
  o.max_answer_bytes = c.max_answer_bytes;
  o.max_unread_answer_bytes = c.max_unread_answer_bytes;
  o.slow_query_ms = c.slow_query_ms;
  o.allowed_ips = c.allowed_ips;
  o.tls_cert = c.tls_cert;
  o.tls_key = c.tls_key;
  o.studio_enabled = c.studio_enabled;
  if (c.studio_dir) o.studio_dir = c.studio_dir->string();
  // One per processor this process may use (its affinity mask), not per processor present.
  o.worker_threads = common::available_processors();
  // Test seam: HALVEX_TEST_HEAD_TIMEOUT_MS shortens the time a connection may take to send a
  // request head or stay idle (60 s), so that tests see connections cut.
  if (const char* ms = std::getenv("HALVEX_TEST_HEAD_TIMEOUT_MS"); ms && *ms) {
    if (const auto v = std::strtoull(ms, nullptr, 10); v > 0) {
      o.header_read_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(v));
    }
  }
  // Test seam: HALVEX_TEST_MAX_CONNECTIONS lowers the connection limit (10,000), so that tests
  // reach it.
  if (const char* n = std::getenv("HALVEX_TEST_MAX_CONNECTIONS"); n && *n) {
    if (const auto v = std::strtoull(n, nullptr, 10); v > 0) {
      o.max_connections =
          static_cast<std::size_t>(std::min<unsigned long long>(v, o.max_connections));
    }
  }
  return o;
}

server::Handler metrics_handler(std::shared_ptr<const observability::Metrics> metrics) {
  return [metrics = std::move(metrics)](server::AppState&, server::Request&) {
    server::Response r(200);
    r.headers.set("content-type", kOpenMetricsType);
    r.body = metrics->encode();
    return r;
  };
}

server::ServerRoutes server_routes(const std::shared_ptr<const observability::Metrics>& metrics,
                                   std::shared_ptr<auth::KeyRegistry> keys,
                                   std::shared_ptr<services::CollectionsState> collections,
                                   const config::AppConfig& config, std::uint16_t ingest_port) {
  server::ServerRoutes routes;
  server::install_operations_routes(routes, collections,
                                    {.allow_drop_collection = config.allow_drop_collection,
                                     .api_base = config.api_base,
                                     .ingest_port = ingest_port});
  std::shared_ptr<services::AdminState> collections_admin = collections->admin;
  std::shared_ptr<services::CollectionsState> llm_routes_state = collections;
  server::install_studio_routes(routes, {config.data_dir, config.api_base});
  server::install_alias_routes(routes.api, collections);
  server::install_analytics_routes(routes.api, collections);
  server::install_import_binary_routes(routes.api, collections);
  server::install_mcp_routes(routes.api, collections);
  server::install_override_routes(routes.api, collections);
  server::install_collection_routes(routes.api, std::move(collections));
  routes.api.set_handler("GET", "/metrics", metrics_handler(metrics));
  routes.api.set_handler("HEAD", "/metrics", metrics_handler(metrics));
  server::install_key_routes(routes.api, keys);
  if (collections_admin) {
    server::install_preset_routes(routes.api, collections_admin);
    server::install_stopword_routes(routes.api, collections_admin);
    server::install_synonym_set_routes(routes.api, collections_admin);
    server::install_stemming_routes(routes.api, collections_admin);
    server::install_curation_set_routes(routes.api, collections_admin, llm_routes_state);
  }
  if (llm_routes_state->llm) server::install_llm_model_routes(routes.api, llm_routes_state);
  routes.auth = server::make_auth_hook(std::move(keys));
  // Tests read every served registration and its declared scope from this file.
  if (const char* dump = std::getenv("HALVEX_TEST_ROUTE_TABLE"); dump && *dump) {
    std::ofstream out(dump, std::ios::trunc);
    out << server::route_table_lines(routes.api) << server::route_table_lines(routes.update);
    if (config.studio_enabled) out << server::route_table_lines(routes.studio);
  }
  return routes;
}

// The sampler runs detached for the life of the process.
void start_index_memory_sampler(std::shared_ptr<const observability::Metrics> metrics,
                                std::shared_ptr<const collection::CollectionRegistry> registry) {
  try {
    std::thread([metrics = std::move(metrics),
                 source = registry_collection_source(std::move(registry))] {
      index::run_index_memory_sampler(metrics, source, std::stop_token{});
    }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

// A background job from construction to destruction: shutdown waits for it.
class CountedJob {
 public:
  explicit CountedJob(services::BackgroundJobs& jobs) : jobs_(jobs) { jobs_.started(); }
  CountedJob(const CountedJob&) = delete;
  CountedJob& operator=(const CountedJob&) = delete;
  ~CountedJob() { jobs_.finished(); }

 private:
  services::BackgroundJobs& jobs_;
};

// After writes pause, before the trim: newly built segments are copied into memory of their
// own (see IndexSegment::packed_copy), and the kept save threads and oneTBB's threads hand back
// the free tops of their arenas. Shutdown waits for a pass under way.
void tidy_memory_when_quiet(const std::shared_ptr<services::CollectionsState>& state) {
  common::add_quiet_release_work([weak = std::weak_ptr<services::CollectionsState>(state)] {
    const auto live = weak.lock();
    if (!live) return;
    const CountedJob job(live->jobs);
    collection::pack_all_segments(*live->registry, server::available_memory_bytes());
    persistence::release_component_thread_memory();
    builder::nudge_worker_arenas();
  });
}

// The storage services of the routes, with every bundle save counted as a background job:
// the compaction passes save on threads of their own, and shutdown waits for those saves too.
collection::StorageHooks counted_storage_hooks(
    const std::shared_ptr<services::CollectionsState>& state) {
  collection::StorageHooks hooks = services::make_storage_hooks(state);
  if (!hooks.persist_bundle) return hooks;
  hooks.save_queued = [weak = std::weak_ptr<services::CollectionsState>(state)] {
    auto live = weak.lock();
    if (!live) return std::function<void()>();
    live->jobs.started();
    return std::function<void()>([live] { live->jobs.finished(); });
  };
  hooks.persist_bundle = [save = std::move(hooks.persist_bundle),
                          weak = std::weak_ptr<services::CollectionsState>(state)](
                             const std::filesystem::path& data_dir, const std::string& name,
                             const index::IndexBundle& bundle) -> Status {
    const auto live = weak.lock();
    if (!live) return save(data_dir, name, bundle);
    const CountedJob job(live->jobs);
    return save(data_dir, name, bundle);
  };
  return hooks;
}

// TLS needs both files; one alone would silently serve plain HTTP on a port the operator
// believes encrypted.
std::optional<std::string> tls_half_configured(const config::AppConfig& c) {
  if (c.tls_cert.has_value() == c.tls_key.has_value()) return std::nullopt;
  return fmt::format("TLS needs both tls_cert and tls_key; only {} is set",
                     c.tls_cert ? "tls_cert" : "tls_key");
}

// Limits where 0 cannot mean "off" as it does elsewhere: a time-out of 0 would answer every
// request (/health included) with 408, an answer or body limit of 0 would refuse every one.
std::optional<std::string> zero_limit(const config::AppConfig& c) {
  if (c.query_timeout_ms == 0) {
    return "query_timeout_ms must be at least 1 (0 would time out every request)";
  }
  if (c.max_answer_bytes == 0) {
    return "max_answer_bytes must be at least 1 (0 would refuse every search answer)";
  }
  if (c.max_unread_answer_bytes == 0) {
    return "max_unread_answer_bytes must be at least 1 (0 would hold one answer at a time, not "
           "turn the bound off)";
  }
  if (c.max_http_body_bytes == 0) {
    return "max_http_body_bytes must be at least 1 (leave it unset for the most, 512 MiB)";
  }
  return std::nullopt;
}

}  // namespace

int async_main(Runtime& runtime, int argc, const char* const* argv) {
  // 1. Command line. Nothing is logged, created or locked before it is accepted.
  auto parsed = config::parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<config::CliExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  const config::CliArgs& cli = std::get<config::CliArgs>(parsed);

  // 2-6. Logging, from the command line and the environment only.
  std::optional<std::string> cli_log_dir;
  if (cli.log_dir) cli_log_dir = cli.log_dir->string();
  const log::LogSettings log_settings = log::resolve_log_settings(cli.log_level, cli_log_dir);
  auto log_guard = log::setup_logging(log_settings);
  if (!log_guard) return exit_with_line(log_guard.error().message);

  // 7. From here on a fatal fault is logged as "PANIC".
  install_panic_hook();
  // Tests simulate a full disk while the file this variable names exists.
  if (const char* trigger = std::getenv("HALVEX_TEST_DISK_FULL_FILE"); trigger && *trigger) {
    common::arm_simulated_disk_full(trigger);
  }
  warn_of_test_seams();

  // 8. Configuration.
  auto loaded = config::load_config(cli);
  if (!loaded) {
    if (config::is_fatal_config_error(loaded.error())) panic(loaded.error().message);
    return exit_with_line(fmt::format("Error: {}", loaded.error().message));
  }
  const config::AppConfig config = std::move(*loaded);
  vector::set_max_vector_memory_bytes(config.max_vector_memory_bytes);
  if (auto problem = tls_half_configured(config)) {
    return exit_with_line(fmt::format("Error: {}", *problem));
  }
  if (auto problem = zero_limit(config)) return exit_with_line(fmt::format("Error: {}", *problem));
  if (auto problem = config::unread_answer_bound_problem(config)) {
    return exit_with_line(fmt::format("Error: {}", *problem));
  }
  // TLS, when both files are set, with the configuration: a certificate and key that do not
  // load stop start-up with one line, before the data directory, any port or the banner.
  // "TLS enabled" is logged by the loader.
  std::shared_ptr<const server::TlsConfig> tls;
  if (config.tls_cert && config.tls_key) {
    auto loaded_tls = server::load_tls_config(*config.tls_cert, *config.tls_key);
    if (!loaded_tls) return exit_with_line(fmt::format("Error: {}", loaded_tls.error().message));
    tls = std::move(*loaded_tls);
  }

  // 9-11. Data directory and its lock, held until this function returns.
  if (auto made = create_data_dir(config.data_dir); !made) {
    return exit_with_line(made.error().message);
  }
  auto lock = DataDirLock::acquire(config.data_dir);
  if (!lock) return exit_with_line(lock.error().message);

  // A generated key is shown only in part, so the whole key goes to a file of its own.
  std::optional<std::string> key_file;
  if (config.api_key_source == config::ConfigSource::Generated) {
    auto written = write_bootstrap_key(config.data_dir, config.api_key);
    if (!written) return exit_with_line(written.error().message);
    key_file = std::move(*written);
  }

  // 12. The shared registries, created empty.
  auto keys = std::make_shared<auth::KeyRegistry>(config.api_key, config.data_dir);
  auto metrics = std::make_shared<observability::Metrics>();
  auto collections = std::make_shared<services::CollectionsState>();
  collections->registry = std::make_shared<collection::CollectionRegistry>(
      config.data_dir, config.overlay_flush_interval_ms, counted_storage_hooks(collections));
  collections->aliases = std::make_shared<collection::AliasRegistry>();
  collections->metrics = metrics;
  collections->data_dir = config.data_dir;
  collections->analytics = std::make_shared<analytics::AnalyticsState>();
  collections->allow_drop_collection = config.allow_drop_collection;
  collections->overlay_flush_interval_ms = config.overlay_flush_interval_ms;
  auto admin = std::make_shared<services::AdminState>();
  admin->synonyms = std::make_shared<synonyms::SynonymRegistry>();
  admin->presets = std::make_shared<search::PresetRegistry>();
  admin->stopwords = std::make_shared<search::StopwordRegistry>();
  admin->curation_sets = std::make_shared<search::CurationRegistry>();
  admin->data_dir = config.data_dir;
  collections->admin = admin;
  collections->llm = std::make_shared<llm::LlmState>();
  collections->spawn_blocking = [&runtime](std::function<void()> job) {
    runtime.spawn_blocking(std::move(job));
  };
  collections->spawn_for_request = [&runtime](std::function<void()> job, common::CancelFlag gone) {
    runtime.spawn_for_request(std::move(job), std::move(gone));
  };
  collections->spawn_write = [&runtime](std::function<void()> job) {
    runtime.spawn_write(std::move(job));
  };
  collections->spawn_server_write = [&runtime](std::function<void()> job) {
    runtime.spawn_server_write(std::move(job));
  };
  // One key's (or the ingest listener's) writes hold at most half the write pool, the other
  // half staying for other keys' collections, and never fewer than two threads: a key's long
  // write into one collection never holds up its writes into another.
  collections->write_threads_per_owner = std::max<std::size_t>(2, runtime.max_write_threads() / 2);
  // Likewise one key's searches and multi-searches hold at most half the request pool.
  collections->request_threads_per_owner =
      std::max<std::size_t>(1, runtime.max_request_threads() / 2);
  log::info(kTarget, "Thread pools",
            {{"workers", std::uint64_t{runtime.worker_count()}},
             {"blocking_threads", std::uint64_t{runtime.max_blocking_threads()}},
             {"request_threads", std::uint64_t{runtime.max_request_threads()}},
             {"write_threads", std::uint64_t{runtime.max_write_threads()}},
             {"write_threads_per_key", std::uint64_t{collections->write_threads_per_owner}},
             {"request_threads_per_key", std::uint64_t{collections->request_threads_per_owner}},
             {"provider_threads", std::uint64_t{server::kProviderThreads}}});
  // What a snapshot cut short by a kill left outside the data directory.
  services::remove_abandoned_snapshot_temps(config.data_dir);
  // 13. Restore collections.json (bundles, overlays, overlay flush tasks); the flush tasks
  //     are closed and awaited by the shutdown drain below. A list or index that exists but
  //     cannot be read stops start-up, as the registry files below do: the first collection
  //     change would otherwise rewrite the list without the collections it holds.
  if (auto restored = services::restore_collections(*collections, config.overlay_flush_interval_ms);
      !restored) {
    return exit_with_line(restored.error().message);
  }
  // 14. The admin registry files, in load order. A malformed file is moved aside and its
  //     registry starts empty; a file that cannot be read at all stops start-up, because the
  //     first change would otherwise replace it with a short list. Alias targets are not
  //     checked against the collections.
  auto load_status = [](const Result<persistence::RegistryLoad>& r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  // The collection a name has now, as the analytics files' loads ask.
  auto analytics_life_of = [&](std::string_view name) -> std::optional<analytics::NameLife> {
    const auto now = services::collection_life(*collections, name);
    if (!now) return std::nullopt;
    return analytics::NameLife{now->life, now->created_at};
  };
  const RegistryLoader registry_loads[] = {
      {&persistence::kAliasesFile,
       [&] {
         return load_status(collection::load_aliases(config.data_dir, *collections->aliases));
       }},
      {&persistence::kSynonymsFile,
       [&] {
         return load_status(persistence::load_synonym_sets(config.data_dir, *admin->synonyms));
       }},
      {&persistence::kCurationSetsFile,
       [&] {
         return load_status(
             persistence::load_curation_sets(config.data_dir, *admin->curation_sets));
       }},
      {&persistence::kAnalyticsRulesFile,
       [&] {
         return load_status(
             analytics::load_analytics_rules(config.data_dir, *collections->analytics));
       }},
      // The event log a clean stop saved.
      {&analytics::kAnalyticsEventsFile,
       [&] {
         return load_status(analytics::load_analytics_events(
             config.data_dir, *collections->analytics, analytics_life_of));
       }},
      // The counts a clean stop kept pending (and a flush killed while writing them marked).
      {&analytics::kAnalyticsPendingFile,
       [&] {
         return load_status(analytics::load_analytics_pending(
             config.data_dir, *collections->analytics, analytics_life_of,
             [&](const analytics::FlushMark& mark, std::string_view key) {
               return services::flushed_value(*collections, mark, key);
             }));
       }},
      {&persistence::kConversationModelsFile,
       [&] {
         return load_status(
             llm::load_conversation_models(config.data_dir, collections->llm->conversation_models));
       }},
      {&persistence::kNlSearchModelsFile,
       [&] {
         return load_status(
             llm::load_nl_search_models(config.data_dir, collections->llm->nl_search_models));
       }},
      {&persistence::kStemmingDictionariesFile,
       [&] {
         stemming::init_stemming_registry();
         return load_status(persistence::load_stemming_dictionaries(config.data_dir,
                                                                    stemming::stemming_registry()));
       }},
      {&persistence::kPresetsFile,
       [&] { return load_status(persistence::load_presets(config.data_dir, *admin->presets)); }},
      {&persistence::kStopwordsFile,
       [&] {
         return load_status(persistence::load_stopwords(config.data_dir, *admin->stopwords));
       }},
      {&persistence::kKeysFile, [&] { return keys->load(); }},
  };
  if (auto st = load_registries(registry_loads); !st) return exit_with_line(st.error().message);
  // 15. The update check, on a thread of its own: start-up never waits for it.
  auto update_status = std::make_shared<server::UpdateStatus>();
  start_update_check_loop(update_status, config.api_base);
  // The HTTP allow-list is checked here too, so a bad entry stops start-up before any listener
  // opens (the server checks it again as it starts).
  if (auto http_allow = server::parse_allowed_ips(server_options(config).allowed_ips);
      !http_allow) {
    log::error(kTarget,
               fmt::format("invalid allowed_ips setting `{}`: {}",
                           server_options(config).allowed_ips, http_allow.error().message));
    return 1;
  }
  // 16. The ingest allow-list: an entry that is not a plain IP address stops start-up;
  //     without entries only loopback peers may connect.
  auto ingest_allow = ingest::parse_ingest_allow(config.ingest_allow);
  if (!ingest_allow) return exit_with_line(fmt::format("Error: {}", ingest_allow.error().message));
  if (ingest_allow->empty()) {
    log::info(kTarget, "TCP ingest admits loopback clients only (no ingest_allow entries)");
  }

  // 17. Metrics and the memory limit. The start instant (uptime) is taken by the server's
  //     AppState as it is built.
  const std::uint64_t memory_limit_bytes = config.max_memory_bytes;

  // 18. The index memory sampler thread.
  start_index_memory_sampler(metrics, collections->registry);
  tidy_memory_when_quiet(collections);

  // The ingest socket is bound before the banner, so the banner's ingest row is true.
  auto ingest_listener = ingest::IngestListener::bind(
      config.ingest_addr, std::move(*ingest_allow), config.max_ingest_connections,
      ingest::default_ingest_context(collections, memory_limit_bytes));
  if (!ingest_listener) {
    log::error(kTarget, fmt::format("Ingest server error: {}", ingest_listener.error().message));
    return 1;
  }

  // 19. The shutdown flag and the task that raises it.
  std::stop_source shutdown_flag;
  spawn_shutdown_signal(runtime, shutdown_flag);
  // Writes waiting for their turn when shutdown begins are refused (503) rather than run
  // after their clients may have been let go.
  const std::stop_callback refuse_waiting_writes(shutdown_flag.get_token(), [collections] {
    if (const std::size_t n = collections->refuse_queued_writes(); n > 0) {
      log::info(kTarget, "Refused writes waiting for their turn at shutdown",
                {{"writes", std::uint64_t{n}}});
    }
  });

  // 20. The HTTP listener, bound before the banner: a taken port stops start-up before the
  //     banner says the server runs. It accepts once TLS is set up, after the banner.
  auto http = server::bind_http_server(
      server_options(config), std::make_shared<MetricsHttpSink>(metrics), memory_limit_bytes,
      server_routes(metrics, keys, collections, config, (*ingest_listener)->port()), update_status);
  Status served;
  std::unique_ptr<CompactionTask> compaction;
  if (!http) {
    served = fail(http.error());
    log::error(kTarget, fmt::format("HTTP server error: {}", served.error().message));
  } else {
    // 21. The banner.
    BannerInfo banner = banner_info(config);
    // The ports bound (an address given with port 0 gets one from the system).
    banner.api_addr.port = (*http)->port();
    banner.ingest_addr.port = (*ingest_listener)->port();
    banner.api_key_file = key_file;
    banner.ingest_running = true;  // bound above
    banner.mcp_running = true;     // the agent endpoint is among the routes
    banner.collections = banner_collections(*collections->registry);
    std::fputs(render_banner(banner).c_str(), stdout);
    std::fflush(stdout);

    // 22. The compaction scheduler, on its own thread until the shutdown flag is raised.
    try {
      compaction = CompactionTask::start(collections->registry, compaction_schedule(config),
                                         resident_gauge_reader(metrics), shutdown_flag.get_token());
    } catch (const std::system_error&) {
      panic("failed to spawn thread");
    }

    // 23. Serving, with the TLS configuration loaded before the banner.
    served = (*http)->serve(std::move(tls));
    if (!served) log::error(kTarget, fmt::format("HTTP server error: {}", served.error().message));
  }
  if (served) {
    // 24. Serve until the shutdown flag is raised, the ingest listener on a thread beside the
    //     HTTP server.
    std::jthread ingest_thread;
    try {
      ingest_thread = std::jthread(
          [listener = std::move(*ingest_listener)](std::stop_token stop) { listener->run(stop); });
    } catch (const std::system_error&) {
      panic("failed to spawn thread");
    }
    server::serve_until_shutdown(**http, shutdown_flag.get_token(),
                                 [&] { wait_for_analytics_flush(*collections->analytics); });
    // No new ingest connections; commit builds already started are awaited by the drain.
    ingest_thread.request_stop();
    ingest_thread.join();
  }
  if (http) http->reset();  // closes the socket of a server bound but never served

  // 25. Shut down: the HTTP server has stopped accepting and drained its requests, after any
  //     analytics flush under way ended. Stop the compaction scheduler first (bounded), so no
  //     pass folds an overlay whose queue is closed; then close every flush queue and wait
  //     for flush tasks and queued saves for as long as they take, so that acknowledged writes
  //     reach disk, after a server error as well.
  if (compaction && !compaction->stop(std::chrono::steady_clock::now() + kCompactionStopLimit)) {
    log::warn(kTarget, "Shutdown gave up waiting for the compaction scheduler");
  }
  const bool analytics_saved = save_analytics_at_stop(*collections->analytics, config.data_dir);
  const services::DrainOutcome drained = services::drain_collections(
      *collections, {.unacknowledged_limit = unacknowledged_wait_limit(),
                     .report = report_drain,
                     .first_report = kShutdownFirstReport,
                     .report_every = kShutdownReportEvery});
  // Acknowledged writes that are not on disk make this an unclean exit, and so do write
  // requests given up on; only the first are named as acknowledged writes. The requests given
  // up on are not waited for again as the runtime winds down: the process ends with them. A
  // flush task left with nothing but a purge loses no write: its rows are the saved index's
  // own documents.
  if (drained.unwritten > 0) {
    std::string collections_named;
    for (const auto& name : drained.unwritten_collections) {
      if (!collections_named.empty()) collections_named += ",";
      collections_named += name;
    }
    log::error(kTarget, "Shutdown with acknowledged writes not written to disk",
               {{"unwritten_overlay_operations", std::uint64_t{drained.unwritten}},
                {"collections", collections_named}});
  }
  if (drained.stores_not_closed > 0) {
    log::warn(kTarget, "Shutdown gave up waiting for overlay stores holding no acknowledged writes",
              {{"overlay_stores_not_closed", std::uint64_t{drained.stores_not_closed}}});
  }
  if (drained.writes_running > 0 || drained.background_jobs > 0) {
    log::warn(kTarget, "Shutdown gave up waiting for writes and saves still running",
              {{"unanswered_writes", std::uint64_t{drained.writes_running}},
               {"background_jobs", std::uint64_t{drained.background_jobs}}});
  }
  if (!drained.finished) runtime.leave_running_jobs();
  if (!drained.finished || drained.unwritten > 0 || !analytics_saved) return 1;

  if (!served) return 1;
  log::info(kTarget, "Halvex shut down cleanly");
  return 0;
}

int runtime_main(int argc, const char* const* argv) {
  // A closed standard output (a log piped into a pager that quit) must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Test seam: HALVEX_TEST_POOL_THREADS=n bounds the blocking, request and write pools to n
  // threads each, so that a test fills them with a few requests.
  Runtime::Options pools;
  if (const char* n = std::getenv("HALVEX_TEST_POOL_THREADS"); n != nullptr && *n != '\0') {
    const std::size_t threads = std::strtoull(n, nullptr, 10);
    pools.max_blocking_threads = pools.max_request_threads = pools.max_write_threads = threads;
  }
  auto runtime = Runtime::create(pools);
  if (!runtime) panic(fmt::format("Failed building the Runtime: {}", runtime.error().message));
  const int status = async_main(**runtime, argc, argv);
  (*runtime)->shutdown();
  // Jobs a shutdown gave up on may still use the runtime: it stays until the process ends.
  if ((*runtime)->leaves_running_jobs()) (void)runtime->release();
  std::fflush(stdout);
  return status;
}

}  // namespace halvex::app
