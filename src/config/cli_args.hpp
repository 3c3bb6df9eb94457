// CliArgs: the parsed command line, and the parse that turns argv into it (or into the text
// and exit status for help and for a rejected command line).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/socket_address.hpp"

namespace halvex::config {

// Every option is optional and has no default of its own: an empty field falls through to the
// environment, the file and the defaults (load_config). Flags are false unless given.
struct CliArgs {
  std::optional<std::string> api_key;
  std::optional<SocketAddress> api_addr;
  std::optional<SocketAddress> ingest_addr;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> log_level;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> cors_origins;  // comma-separated, split by load_config
  std::optional<std::uint64_t> gpu_vram_budget_mb;
  std::optional<std::uint64_t> max_vector_memory_gb;
  std::optional<std::uint64_t> max_http_body_bytes;
  std::optional<std::uint64_t> max_memory_percent;
  std::optional<std::uint64_t> max_memory_bytes;
  std::optional<std::size_t> max_ingest_connections;
  std::optional<std::uint64_t> query_timeout_ms;
  std::optional<std::uint64_t> max_answer_bytes;
  std::optional<std::uint64_t> max_unread_answer_bytes;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> api_base;
  std::optional<std::filesystem::path> studio_dir;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::uint64_t> slow_query_ms;
  bool allow_drop_collection = false;
  bool no_studio = false;
  std::optional<std::string> allowed_ips;  // kept exactly as typed
  std::optional<std::uint64_t> overlay_flush_interval_ms;
  std::optional<std::uint64_t> compaction_interval_secs;
  std::optional<std::uint64_t> compaction_memory_threshold_percent;
};

// What the process does instead of starting: help (stdout, status 0) or a rejected command
// line (stderr, status 2, with the usage line and a pointer to --help).
struct CliExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

using CliParse = std::variant<CliArgs, CliExit>;

inline constexpr std::string_view kCommandName = "halvex";
inline constexpr std::string_view kAboutText = "Pellamor Halvex — in-memory search engine";

// Parses the process arguments; argv[0] is the program path, whose file name is shown in the
// usage line ("halvex" when argv is empty). Nothing is read but argv.
CliParse parse_command_line(std::span<const char* const> argv);
CliParse parse_command_line(int argc, const char* const* argv);

// The help text: about text, usage line, then every option in declaration order with its value
// name and help text.
std::string cli_help_text(std::string_view program = kCommandName);
std::string cli_usage_line(std::string_view program = kCommandName);

// Debug rendering, every field in order; the API key shows at most its first 4 characters.
std::string to_debug_string(const CliArgs& args);

}  // namespace halvex::config
