// AppConfig: the resolved configuration, and load_config, which resolves it key by key from
// the command line, the HALVEX_* environment, the TOML file and the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/cli_args.hpp"
#include "config/socket_address.hpp"

namespace halvex::config {

// Where a value came from.
enum class ConfigSource : std::uint8_t { Default, Toml, Env, Arg, Generated };

// "default", "toml", "env", "arg", "generated".
std::string_view config_source_name(ConfigSource source);

inline constexpr std::string_view kDefaultApiBase = "https://api.pellamor.example";

// Resolved once at start-up and never changed afterwards. Values are kept as given: no ranges
// or paths are checked here; `ingest_allow` and `allowed_ips` are handed on unparsed.
struct AppConfig {
  std::string api_key;  // never empty: generated when no layer gives a key
  SocketAddress api_addr;
  SocketAddress ingest_addr;
  std::filesystem::path data_dir;
  std::string log_level;
  std::optional<std::filesystem::path> log_dir;
  std::vector<std::string> cors_origins;
  std::vector<std::string> ingest_allow;
  std::uint64_t gpu_vram_budget_bytes = 0;
  std::uint64_t max_vector_memory_bytes = 0;
  std::uint64_t max_http_body_bytes = 0;
  std::uint64_t max_memory_bytes = 0;
  std::size_t max_ingest_connections = 0;
  std::uint64_t query_timeout_ms = 0;
  std::uint64_t max_answer_bytes = 0;
  std::uint64_t max_unread_answer_bytes = 0;
  std::string api_base;
  std::optional<std::filesystem::path> studio_dir;
  std::uint64_t overlay_flush_interval_ms = 0;
  std::uint64_t compaction_interval_secs = 0;
  std::uint64_t compaction_memory_threshold_percent = 0;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::uint64_t slow_query_ms = 0;
  bool allow_drop_collection = true;
  bool studio_enabled = true;
  std::string allowed_ips;                 // one comma-separated text
  std::optional<std::string> config_file;  // the file that was read, in display form
  ConfigSource api_addr_source = ConfigSource::Default;
  ConfigSource ingest_addr_source = ConfigSource::Default;
  ConfigSource data_dir_source = ConfigSource::Default;
  ConfigSource max_memory_source = ConfigSource::Default;
  ConfigSource api_key_source = ConfigSource::Default;
};

// Debug rendering of every field; the API key shows at most its first 4 characters.
std::string to_debug_string(const AppConfig& config);

// Why the bound of answers waiting for their readers is refused at start-up, or nullopt: below
// twice max_answer_bytes, one search answer would not fit in a key's half of it. The message
// says what to set.
std::optional<std::string> unread_answer_bound_problem(const AppConfig& config);

// What load_config reads besides the command line, so that tests need not touch the process.
struct ConfigEnvironment {
  // The raw bytes of a variable, or nullopt when it is not present.
  std::function<std::optional<std::string>(const char* name)> get_var;
  // Where "halvex.toml" is looked for when no --config is given.
  std::filesystem::path working_dir = ".";
  // The machine's total physical memory in bytes; asked only when no byte limit is given.
  std::function<std::uint64_t()> total_memory;
  // The bootstrap key maker; asked only when no layer gives a key.
  std::function<Result<std::string>()> generate_key;

  // The process environment, the current directory, sysconf and the OS random source.
  static ConfigEnvironment process();
};

// The machine's physical memory in bytes (sysconf); UINT64_MAX when it cannot be read, so that
// an unknown machine never yields a limit of 0.
std::uint64_t total_physical_memory();

// "hv_" and 16 bytes from the OS random source as 32 lower-case hex digits (35 characters).
// Fails (ErrorKind::Internal) with "failed to generate random API key: {}" when the source
// fails.
Result<std::string> generate_bootstrap_key();

// Resolves the configuration. Errors:
// - a file that cannot be read or parsed: ErrorKind::Io / ErrorKind::InvalidData with one of
//   "Failed to read config file `{}`: {}", "Failed to parse config file: {}",
//   "Failed to read halvex.toml: {}", "Failed to parse halvex.toml: {}"; a malformed HALVEX_*
//   number or address: ErrorKind::InvalidData, "invalid HALVEX_QUERY_TIMEOUT_MS: abc". The
//   caller prints "Error: {}" to stderr and exits with status 1.
// - a failing random source: ErrorKind::Internal, see is_fatal_config_error. This is fatal: the
//   caller logs it as a panic and aborts.
Result<AppConfig> load_config(const CliArgs& args, const ConfigEnvironment& env);
Result<AppConfig> load_config(const CliArgs& args);  // the process environment

// True for the errors that stop start-up as a fatal error rather than "Error: {}" and status 1.
bool is_fatal_config_error(const Error& error);

}  // namespace halvex::config
