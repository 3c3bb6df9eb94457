// Command-line parsing: long options only ("--name value" or "--name=value"), "-h"/"--help",
// no positional arguments. Arguments are read left to right; the first problem rejects the
// command line, and a following option is never taken as a missing value.
#include "config/cli_args.hpp"

#include <fmt/format.h>

#include <iterator>

#include "config/value_syntax.hpp"

namespace halvex::config {
namespace {

// Returns an empty text on success, else the reason the value was refused.
using Assign = std::string (*)(CliArgs&, const std::string&);

// One row of the option table. The parser looks options up by name, and the help and the error
// messages are built from the same rows, so an option is accepted exactly when it has a row.
struct OptionSpec {
  const char* name;        // long option without the leading "--"
  const char* value_name;  // nullptr for a flag
  const char* help;
  // Called with the text of the value, or with an empty text for a flag. The reason it returns
  // becomes the end of the error message.
  Assign assign;
  bool secret = false;  // never echo the value in messages
};

// The target field is a template argument, so each instantiation is an ordinary function that fits
// the Assign pointer and the table needs no captured state.
template <auto Member>
std::string set_text(CliArgs& args, const std::string& value) {
  if (!is_valid_utf8(value)) return "invalid UTF-8";
  args.*Member = value;
  return {};
}

// Never refuses: unlike set_text it makes no UTF-8 check, since a file name may hold other bytes.
// An empty value stores an empty path, which still counts as given.
template <auto Member>
std::string set_path(CliArgs& args, const std::string& value) {
  args.*Member = std::filesystem::path(value);
  return {};
}

template <auto Member>
std::string set_address(CliArgs& args, const std::string& value) {
  auto addr = parse_socket_address(value);
  if (!addr) return "invalid socket address syntax";
  args.*Member = *addr;
  return {};
}

// Max keeps the assignment lossless when the field is narrower than 64 bits. The size_t option
// passes SIZE_MAX; the uint64_t ones keep the default.
template <auto Member, std::uint64_t Max = UINT64_MAX>
std::string set_number(CliArgs& args, const std::string& value) {
  auto n = parse_unsigned(value, Max);
  if (!n) {
    return parse_unsigned(value).has_value() ? "number too large to fit in target type"
                                             : "invalid digit found in string";
  }
  args.*Member = *n;
  return {};
}

// Ignores the value, which the parser has already made sure is absent. No spelling sets a flag
// back to false.
template <auto Member>
std::string set_flag(CliArgs& args, const std::string&) {
  args.*Member = true;
  return {};
}

// Row order is the order of the help output, and a row's index is also its slot in the parser's
// duplicate check. Names must be unique, because the lookup keeps the last match. Defaults and
// limits mentioned in the help strings are prose only: nothing here applies them, so a changed
// default has to be changed in the text as well.
const OptionSpec kOptions[] = {
    {"api-key", "API_KEY", "Bootstrap API key (required)", set_text<&CliArgs::api_key>, true},
    {"api-addr", "API_ADDR", "HTTP API listen address", set_address<&CliArgs::api_addr>},
    {"ingest-addr", "INGEST_ADDR", "TCP ingest listen address", set_address<&CliArgs::ingest_addr>},
    {"data-dir", "DATA_DIR", "Data directory for persisted JSON (collections, aliases, keys)",
     set_path<&CliArgs::data_dir>},
    {"log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)",
     set_text<&CliArgs::log_level>},
    {"log-dir", "LOG_DIR", "Directory for log files (daily rotation). Logs go to stdout when unset",
     set_path<&CliArgs::log_dir>},
    {"cors-origins", "CORS_ORIGINS", "CORS allowed origins (comma-separated)",
     set_text<&CliArgs::cors_origins>},
    {"gpu-vram-budget-mb", "GPU_VRAM_BUDGET_MB",
     "GPU VRAM budget for dense bitmaps in MB (0 = auto-detect 50% of device VRAM)",
     set_number<&CliArgs::gpu_vram_budget_mb>},
    {"max-vector-memory-gb", "MAX_VECTOR_MEMORY_GB",
     "Maximum vector memory in GB (prevents OOM on large vector indexes; 0 = the default, 16)",
     set_number<&CliArgs::max_vector_memory_gb>},
    {"max-http-body-bytes", "MAX_HTTP_BODY_BYTES",
     "Maximum HTTP request body size in bytes, at least 1 (default and most: 512 MiB)",
     set_number<&CliArgs::max_http_body_bytes>},
    {"max-memory-percent", "MAX_MEMORY_PERCENT",
     "Maximum memory usage as percentage of system RAM (default: 90)",
     set_number<&CliArgs::max_memory_percent>},
    {"max-memory-bytes", "MAX_MEMORY_BYTES",
     "Maximum memory usage in bytes (overrides max_memory_percent)",
     set_number<&CliArgs::max_memory_bytes>},
    {"max-ingest-connections", "MAX_INGEST_CONNECTIONS",
     "Maximum concurrent TCP ingest connections (default: 64)",
     set_number<&CliArgs::max_ingest_connections, SIZE_MAX>},
    {"query-timeout-ms", "QUERY_TIMEOUT_MS", "Query timeout in milliseconds, at least 1 (default: 10000)",
     set_number<&CliArgs::query_timeout_ms>},
    {"max-answer-bytes", "MAX_ANSWER_BYTES",
     "Most bytes one search answer may hold (a multi-search's searches together), at least 1 "
     "(default: 64 MiB)",
     set_number<&CliArgs::max_answer_bytes>},
    {"max-unread-answer-bytes", "MAX_UNREAD_ANSWER_BYTES",
     "Most bytes the answers not yet taken by their clients may hold together, one key's at most "
     "half, at least twice max-answer-bytes (default: 512 MiB)",
     set_number<&CliArgs::max_unread_answer_bytes>},
    {"config", "CONFIG", "Path to TOML config file", set_path<&CliArgs::config>},
    {"api-base", "API_BASE", "Base URL of the Pellamor service used for update checks",
     set_text<&CliArgs::api_base>},
    {"studio-dir", "STUDIO_DIR",
     "Path to pre-built studio dist directory (overrides embedded files)",
     set_path<&CliArgs::studio_dir>},
    {"tls-cert", "TLS_CERT", "TLS certificate file path (PEM format)",
     set_text<&CliArgs::tls_cert>},
    {"tls-key", "TLS_KEY", "TLS private key file path (PEM format)", set_text<&CliArgs::tls_key>},
    {"slow-query-ms", "SLOW_QUERY_MS",
     "Slow query logging threshold in milliseconds (0 = disabled)",
     set_number<&CliArgs::slow_query_ms>},
    {"allow-drop-collection", nullptr,
     "Allow DROP COLLECTION via Studio and HTTP API (default: enabled)",
     set_flag<&CliArgs::allow_drop_collection>},
    {"no-studio", nullptr, "Disable the embedded Studio web UI (default: enabled)",
     set_flag<&CliArgs::no_studio>},
    {"allowed-ips", "ALLOWED_IPS",
     "Comma-separated CIDR allowlist for HTTP API clients (e.g. `10.0.0.0/8,203.0.113.42`). "
     "Empty allows all connections (default)",
     set_text<&CliArgs::allowed_ips>},
    {"overlay-flush-interval-ms", "OVERLAY_FLUSH_INTERVAL_MS",
     "Overlay persistence flush interval in milliseconds (default: 1000)",
     set_number<&CliArgs::overlay_flush_interval_ms>},
    {"compaction-interval-secs", "COMPACTION_INTERVAL_SECS",
     "Compaction interval in seconds (default: 1800 = 30 min, 0 = disabled)",
     set_number<&CliArgs::compaction_interval_secs>},
    {"compaction-memory-threshold-percent", "COMPACTION_MEMORY_THRESHOLD_PERCENT",
     "Memory pressure compaction threshold as percent of max_memory_bytes (default: 80, 0 = "
     "disabled)",
     set_number<&CliArgs::compaction_memory_threshold_percent>},
};

// Gives "--log-level <LOG_LEVEL>" for an option with a value and "--no-studio" for a flag.
std::string option_display(const OptionSpec& spec) {
  std::string out = fmt::format("--{}", spec.name);
  if (spec.value_name != nullptr) out += fmt::format(" <{}>", spec.value_name);
  return out;
}

std::string program_name(std::span<const char* const> argv) {
  if (argv.empty() || argv[0] == nullptr || argv[0][0] == '\0') return std::string(kCommandName);
  std::string_view path = argv[0];
  // Keeps what follows the last slash: in "/usr/bin/halvex" the slash is at 8, so 9 characters are
  // dropped and "halvex" remains. A path that ends in a slash leaves nothing and falls back to the
  // built-in name.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path.empty() ? std::string(kCommandName) : std::string(path);
}

// The message goes in as a format argument, not as the format string, so braces typed by the user
// are printed as they are.
CliExit rejected(std::string_view program, std::string_view message) {
  return CliExit{2, true,
                 fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                             cli_usage_line(program))};
}

}  // namespace

std::string cli_usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS]", program);
}

std::string cli_help_text(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAboutText, cli_usage_line(program));
  for (const auto& spec : kOptions) {
    out += fmt::format("      {}\n          {}\n\n", option_display(spec), spec.help);
  }
  // Help has no row in the table, because the parser handles it before the lookup, so its entry is
  // written by hand.
  out += "  -h, --help\n          Print help\n";
  return out;
}

CliParse parse_command_line(int argc, const char* const* argv) {
  // A negative argc becomes 0; converted to the span's unsigned size it would be a huge length.
  return parse_command_line(std::span<const char* const>(argv, argc < 0 ? 0 : argc));
}

CliParse parse_command_line(std::span<const char* const> argv) {
  const std::string program = program_name(argv);
  constexpr std::size_t kCount = std::size(kOptions);
  // One slot per table row. A second use of an option is refused even with the same value, so
  // there is no question of which one wins.
  bool seen[kCount] = {};
  CliArgs parsed;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // A string_view must not be built from a null pointer. A null entry becomes an empty argument,
    // which is then rejected as unexpected.
    const std::string_view arg = argv[i] == nullptr ? std::string_view() : argv[i];
    // Must come before the next test, which would reject "-h". Help wins only over what follows
    // it: "--help --bogus" prints the help, while "--bogus --help" is rejected at the first word.
    if (arg == "-h" || arg == "--help") return CliExit{0, false, cli_help_text(program)};
    if (arg == "--" || !arg.starts_with("--")) {
      // No positional arguments and no short options; after "--" everything is positional.
      const std::string_view shown = arg == "--" && i + 1 < argv.size() ? argv[i + 1] : arg;
      return rejected(program, fmt::format("unexpected argument '{}' found", shown));
    }
    // Splits at the first '=', so "--cors-origins=a=b" has the value "a=b". For
    // "--log-level=debug" eq is 11 and the name is the 9 characters from position 2. The argument
    // starts with "--", so eq is at least 2 and eq - 2 cannot wrap.
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(2, eq == std::string_view::npos ? arg.npos : eq - 2);
    // kCount stands for "not found". Only the full name matches; abbreviations are unknown
    // options.
    std::size_t index = kCount;
    for (std::size_t k = 0; k < kCount; ++k) {
      if (name == kOptions[k].name) index = k;
    }
    if (index == kCount) {
      // Only the name is echoed: a mistyped "--apikey=..." must not print the key.
      return rejected(program, fmt::format("unexpected argument '--{}' found", name));
    }
    const OptionSpec& spec = kOptions[index];
    if (seen[index]) {
      return rejected(program, fmt::format("the argument '{}' cannot be used multiple times",
                                           option_display(spec)));
    }
    seen[index] = true;
    std::string value;
    if (spec.value_name == nullptr) {
      // Even "--no-studio=" is refused. In "--no-studio true" the second word is not consumed
      // here, and the next round rejects it as an unexpected argument.
      if (eq != std::string_view::npos) {
        return rejected(program, fmt::format("unexpected value for '{}': the flag takes no value",
                                             option_display(spec)));
      }
    } else if (eq != std::string_view::npos) {
      // This form takes any text, including an empty one or one that starts with '-', such as a
      // key "-abc" that the separate form would refuse.
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argv.size() && argv[i + 1] != nullptr &&
               (argv[i + 1][0] != '-' || std::string_view(argv[i + 1]) == "-")) {
      // Advances past the value so the loop does not read it as an option. A lone "-" and an empty
      // argument are both accepted as values.
      value = argv[++i];
    } else {
      // A following option is never taken as the value.
      return rejected(program, fmt::format("a value is required for '{}' but none was supplied",
                                           option_display(spec)));
    }
    // Setters write straight into parsed. A later failure returns a CliExit instead, so a
    // half-filled CliArgs never reaches the caller.
    if (auto reason = spec.assign(parsed, value); !reason.empty()) {
      // The setters' reasons are fixed texts that do not contain the value, so they can be shown
      // for a secret too.
      if (spec.secret) {
        return rejected(program,
                        fmt::format("invalid value for '{}': {}", option_display(spec), reason));
      }
      return rejected(program, fmt::format("invalid value '{}' for '{}': {}", value,
                                           option_display(spec), reason));
    }
  }
  return parsed;
}

namespace {

template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  // The branches are chosen at compile time because v->string() and v->to_string() would not
  // compile for numbers. Text and paths are quoted and escaped, as in Some("debug"); numbers are
  // bare, as in Some(64).
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({:?})", *v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return fmt::format("Some({:?})", v->string());
  } else if constexpr (std::is_same_v<T, SocketAddress>) {
    return fmt::format("Some({})", v->to_string());
  } else {
    return fmt::format("Some({})", *v);
  }
}

}  // namespace

std::string to_debug_string(const CliArgs& a) {
  std::optional<std::string> key;
  // Redacted before formatting, so the full key never enters the output; a missing key still shows
  // as None.
  if (a.api_key) key = redact_secret(*a.api_key);
  // Labels and arguments are matched by position alone. A new field needs both a label and an
  // argument at the same place, or later values appear under the wrong names.
  return fmt::format(
      "CliArgs {{ api_key: {}, api_addr: {}, ingest_addr: {}, data_dir: {}, log_level: {}, "
      "log_dir: {}, cors_origins: {}, gpu_vram_budget_mb: {}, max_vector_memory_gb: {}, "
      "max_http_body_bytes: {}, max_memory_percent: {}, max_memory_bytes: {}, "
      "max_ingest_connections: {}, query_timeout_ms: {}, max_answer_bytes: {}, "
      "max_unread_answer_bytes: {}, config: {}, "
      "api_base: {}, "
      "studio_dir: {}, tls_cert: {}, tls_key: {}, slow_query_ms: {}, allow_drop_collection: {}, "
      "no_studio: {}, allowed_ips: {}, overlay_flush_interval_ms: {}, "
      "compaction_interval_secs: {}, compaction_memory_threshold_percent: {} }}",
      opt_debug(key), opt_debug(a.api_addr), opt_debug(a.ingest_addr), opt_debug(a.data_dir),
      opt_debug(a.log_level), opt_debug(a.log_dir), opt_debug(a.cors_origins),
      opt_debug(a.gpu_vram_budget_mb), opt_debug(a.max_vector_memory_gb),
      opt_debug(a.max_http_body_bytes), opt_debug(a.max_memory_percent),
      opt_debug(a.max_memory_bytes), opt_debug(a.max_ingest_connections),
      opt_debug(a.query_timeout_ms), opt_debug(a.max_answer_bytes),
      opt_debug(a.max_unread_answer_bytes), opt_debug(a.config), opt_debug(a.api_base),
      opt_debug(a.studio_dir), opt_debug(a.tls_cert), opt_debug(a.tls_key),
      opt_debug(a.slow_query_ms), a.allow_drop_collection, a.no_studio, opt_debug(a.allowed_ips),
      opt_debug(a.overlay_flush_interval_ms), opt_debug(a.compaction_interval_secs),
      opt_debug(a.compaction_memory_threshold_percent));
}

}  // namespace halvex::config
