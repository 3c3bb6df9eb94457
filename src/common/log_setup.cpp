// Installing the process-wide log pipeline from the command line and the environment.
#include "common/log_setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/log_daily_file.hpp"
#include "common/log_pipeline.hpp"
#include "common/utf8.hpp"

namespace halvex::log {
namespace {

// Returns a copy, so the value does not depend on later changes to the environment. A variable set
// to nothing gives an empty string rather than nullopt, and the callers treat the two differently.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

LogSettings resolve_log_settings(const std::optional<std::string>& cli_level,
                                 const std::optional<std::string>& cli_dir) {
  LogSettings s;
  if (cli_level) {
    s.level_text = *cli_level;
  } else if (auto v = env("HALVEX_LOG_LEVEL")) {
    s.level_text = *v;
  }
  s.log_dir = cli_dir ? cli_dir : env("HALVEX_LOG_DIR");
  s.filter_env = env(kFilterVariable);
  auto no_color = env("NO_COLOR");
  s.color = !no_color || no_color->empty();
  return s;
}

Filter build_filter(const LogSettings& settings, std::vector<DirectiveError>& ignored) {
  if (settings.filter_env) {
    // A failed strict parse throws `f` away and adds nothing to `ignored`, so setup_logging
    // reports bad directives of the level text but not those of the variable.
    Filter f;
    if (Filter::parse_strict(*settings.filter_env, f)) return f;
  }
  return Filter::parse_lenient(settings.level_text, ignored);
}

LogGuard::LogGuard(std::shared_ptr<DailyFileOutput> file) : file_(std::move(file)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  // Without this test a self-move would shut the writer down and drop the file.
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
  if (file_) {
    // The installed pipeline shares ownership of the output, so dropping this pointer alone would
    // not stop the writer. The reset makes a second release, such as the destructor's after an
    // explicit call, do nothing.
    file_->shutdown(std::chrono::seconds(1));
    file_.reset();
  }
}

Result<LogGuard> setup_logging(const LogSettings& settings) {
  auto pipeline = std::make_shared<Pipeline>();
  std::vector<DirectiveError> ignored;
  pipeline->filter = build_filter(settings, ignored);
  for (const auto& e : ignored) {
    std::fprintf(stderr, "ignoring `%s`: %s\n", e.directive.c_str(), e.reason.c_str());
  }
  std::shared_ptr<DailyFileOutput> file;
  if (settings.log_dir) {
    auto opened = DailyFileOutput::open(*settings.log_dir);
    // Returning before install_pipeline leaves the pipeline already in place untouched.
    if (!opened) return fail(std::move(opened.error()));
    file = std::move(*opened);
    pipeline->outputs.push_back(file);
  }
  pipeline->outputs.push_back(make_stdout_output(settings.color));
  install_pipeline(std::move(pipeline));
  return LogGuard(std::move(file));
}

}  // namespace halvex::log
