// Structured log events: value rendering, the process-wide pipeline and the line format.
#include "common/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/log_pipeline.hpp"

namespace halvex::log {
namespace {

// Installed pipelines are kept for the life of the process, so the hot path can read a
// plain pointer (no reference counting on a shared cache line); installs are rare.
struct Installed {
  // Guards both members below and serialises installs. The two atomics are written only while it
  // is held, but event() and enabled() read them without it.
  std::mutex mu;
  // Holds each distinct pipeline once and never lets it go, so a raw pointer a thread has loaded
  // from g_pipeline stays valid after another pipeline replaces it.
  std::vector<std::shared_ptr<const Pipeline>> kept;
  // The owning counterpart of g_pipeline; null before the first install and after a null pipeline
  // is installed.
  std::shared_ptr<const Pipeline> current;
};
Installed& installed() {
  static auto* i = new Installed;  // never destroyed: events may come during exit
  return *i;
}
// Null means no pipeline, and events are discarded. The release store in install_pipeline() pairs
// with the acquire loads in enabled() and event(), so a reader sees a fully built pipeline.
std::atomic<const Pipeline*> g_pipeline{nullptr};
// Most verbose level any directive of the installed filter enables; Off before install.
std::atomic<std::uint8_t> g_most_verbose{static_cast<std::uint8_t>(Level::Off)};

// Decides whether a bare value could be misread in a `name=value` list. An empty string needs
// quotes to be visible at all; bytes above 0x7f do not count, so UTF-8 text stays bare.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Messages are printed as they are, except that control characters cannot break the line.
void append_message(std::string& out, std::string_view s) {
  // Quotes and backslashes pass through here, unlike in append_quoted(), because a message has no
  // delimiters. Tabs are kept too.
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 && c != '\t') {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Off:
      break;
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Several threads may call write() at once: each formats its own line, and the `_mt` sink's mutex
// keeps the lines whole.
class StdoutOutput final : public Output {
 public:
  explicit StdoutOutput(bool color) : color_(color) {
    sink_ = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // Prints the payload alone. format_line() has already added time, level and target, which the
    // default pattern would repeat.
    sink_->set_pattern("%v");
  }

  void write(const Record& record) override {
    std::string line = format_line(record, color_);
    // The message only views `line`, so `line` has to live until log() returns. The info level
    // given here is not printed.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    sink_->log(msg);  // flushes every line
  }

 private:
  bool color_;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink_;
};

}  // namespace

// Names must not exceed five characters: format_line() computes `5 - name.size()` unsigned, and a
// longer name would wrap to a huge padding count.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "?";
}

// type_ tells which union member was set, so only that one may be read. A string such as `ok`
// stays bare, while `a b` becomes `"a b"`.
std::string Value::render() const {
  switch (type_) {
    case Type::String: {
      if (!needs_quotes(str_)) return std::string(str_);
      std::string out;
      append_quoted(out, str_);
      return out;
    }
    case Type::Int:
      return fmt::format("{}", int_);
    case Type::Uint:
      return fmt::format("{}", uint_);
    case Type::Double:
      return fmt::format("{}", double_);
    case Type::Bool:
      return bool_ ? "true" : "false";
  }
  return {};
}

std::string format_time(std::chrono::system_clock::time_point time) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, giving 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form is needed because lines are formatted on whichever threads log; gmtime()
  // shares one static buffer.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Builds one line without a trailing newline, which the outputs add. Without color, an example is
// `2026-01-31T12:00:00.000000Z  INFO halvex::search: query done hits=3`.
std::string format_line(const Record& record, bool color) {
  std::string out;
  out.reserve(128);
  // Resets after every piece, so no style leaks into the plain text that follows.
  auto styled = [&](std::string_view style, std::string_view text) {
    if (color) out += style;
    out += text;
    if (color) out += kReset;
  };
  styled(kDim, format_time(record.time));
  out.push_back(' ');
  std::string_view name = level_name(record.level);
  // Levels are right-aligned to five characters, as in " INFO" and "ERROR".
  out.append(5 - name.size(), ' ');
  styled(level_color(record.level), name);
  out.push_back(' ');
  styled(kDim, fmt::format("{}:", record.target));
  out.push_back(' ');
  append_message(out, record.message);
  for (const Field& f : record.fields) {
    out.push_back(' ');
    styled(kItalic, f.name);
    if (color) {
      styled(kDim, "=");
    } else {
      out.push_back('=');
    }
    out += f.value.render();
  }
  return out;
}

std::unique_ptr<Output> make_stdout_output(bool color) {
  return std::make_unique<StdoutOutput>(color);
}

// Returns the pipeline that was active before, so a caller can restore it later. A null argument
// turns logging off: the gate becomes Off and the published pointer null.
std::shared_ptr<const Pipeline> install_pipeline(std::shared_ptr<const Pipeline> pipeline) {
  Installed& in = installed();
  std::lock_guard lock(in.mu);
  // Restoring an earlier pipeline, as ~LogCapture() does, must not add a second entry.
  if (pipeline && std::find(in.kept.begin(), in.kept.end(), pipeline) == in.kept.end()) {
    in.kept.push_back(pipeline);
  }
  Level most = pipeline ? pipeline->filter.most_verbose() : Level::Off;
  // Open the fast-path gate before publishing a more verbose pipeline and close it after
  // publishing a quieter one, so a racing event at worst takes the slow path.
  if (most < static_cast<Level>(g_most_verbose.load())) {
    // Going from Info (2) to Debug (1) lowers the gate here, before the swap. Going from Debug to
    // Warn (3) skips this, and the gate rises only after the swap.
    g_most_verbose.store(static_cast<std::uint8_t>(most));
  }
  g_pipeline.store(pipeline.get(), std::memory_order_release);
  g_most_verbose.store(static_cast<std::uint8_t>(most));
  // Has to come last, since the move empties `pipeline`, which the steps above still read.
  return std::exchange(in.current, std::move(pipeline));
}

std::shared_ptr<const Pipeline> current_pipeline() {
  Installed& in = installed();
  std::lock_guard lock(in.mu);
  return in.current;
}

bool enabled(Level level, std::string_view target) {
  // Relaxed order is enough because this is only an early exit; the filter of the pipeline loaded
  // below makes the decision.
  if (static_cast<std::uint8_t>(level) < g_most_verbose.load(std::memory_order_relaxed)) {
    return false;
  }
  const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  return pipeline && pipeline->filter.enabled(level, target);
}

// Takes no lock here. The record borrows the caller's strings and fields, so an output that keeps
// anything past write() must copy it.
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  if (static_cast<std::uint8_t>(level) < g_most_verbose.load(std::memory_order_relaxed)) {
    return;
  }
  const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (!pipeline || !pipeline->filter.enabled(level, target)) return;
  // The clock is read only for events that pass, and once, so all outputs show the same time.
  Record record{level, common::system_now(), target, message, fields};
  for (const auto& output : pipeline->outputs) output->write(record);
}

// Adds quotes even where Value::render() would not: `abc` becomes `"abc"`.
std::string debug_quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace halvex::log
