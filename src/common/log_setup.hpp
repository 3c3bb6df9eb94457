// Installing the process-wide log pipeline: filter directives, standard output, daily files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_filter.hpp"
#include "common/result.hpp"

namespace halvex::log {

class DailyFileOutput;

// The environment variable holding filter directives; when set and valid it overrides the
// log level text.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

struct LogSettings {
  std::string level_text = "info";        // filter directives, parsed leniently
  std::optional<std::string> log_dir;     // daily files there; "" is the working directory
  std::optional<std::string> filter_env;  // the filter variable's value; nullopt when unset
  bool color = true;
};

// Resolves the settings: `cli_level` else HALVEX_LOG_LEVEL (even when empty) else "info";
// `cli_dir` else HALVEX_LOG_DIR; the filter variable; colour unless NO_COLOR is set and not
// empty. A variable whose value is not valid UTF-8 counts as unset.
LogSettings resolve_log_settings(const std::optional<std::string>& cli_level,
                                 const std::optional<std::string>& cli_dir);

// The filter of `settings`: the filter variable when set and every directive parses (set and
// empty: nothing passes); otherwise the level text, with its bad directives in `ignored`.
Filter build_filter(const LogSettings& settings, std::vector<DirectiveError>& ignored);

// Keeps the daily-file writer alive; releasing it writes the queued lines and stops the
// writer, waiting at most one second. Without a log directory it holds nothing.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<DailyFileOutput> file);
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();
  void release();

 private:
  std::shared_ptr<DailyFileOutput> file_;
};

// Builds the filter (reporting "ignoring `{}`: {}" on standard error for each bad directive
// of the level text), opens the daily files when a directory is set, and installs the
// pipeline. Errors (kind Io): "Failed to create log directory `{}`: {}" and
// "Failed to open log file `{}`: {}"; the caller prints the message and exits.
Result<LogGuard> setup_logging(const LogSettings& settings);

}  // namespace halvex::log
