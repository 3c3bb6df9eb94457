// Installing the process-wide log pipeline from the command line and the environment.
#include "common/log_setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/log_daily_file.hpp"
#include "common/log_pipeline.hpp"

namespace halvex::log {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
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
    Filter f;
    if (Filter::parse_strict(*settings.filter_env, f)) return f;
  }
  return Filter::parse_lenient(settings.level_text, ignored);
}

LogGuard::LogGuard(std::shared_ptr<DailyFileOutput> file) : file_(std::move(file)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
  if (file_) {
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
    if (!opened) return fail(std::move(opened.error()));
    file = std::move(*opened);
    pipeline->outputs.push_back(file);
  }
  pipeline->outputs.push_back(make_stdout_output(settings.color));
  install_pipeline(std::move(pipeline));
  return LogGuard(std::move(file));
}

}  // namespace halvex::log
