// The process-wide log pipeline: one filter in front of a list of outputs.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/log_filter.hpp"

namespace halvex::log {

// One event as handed to the outputs; views are valid only during write().
struct Record {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// One line, without the line feed: "2026-01-31T23:59:59.123456Z  INFO target: message a=1".
// With colour, ANSI codes mark the time, level, target and field names.
std::string format_line(const Record& record, bool color);

// "2026-01-31T23:59:59.123456Z"
std::string format_time(std::chrono::system_clock::time_point time);

class Output {
 public:
  virtual ~Output() = default;
  // Called from any logging thread, concurrently.
  virtual void write(const Record& record) = 0;
};

// Writes each line to standard output under the stdout lock.
std::unique_ptr<Output> make_stdout_output(bool color);

struct Pipeline {
  Filter filter;
  std::vector<std::shared_ptr<Output>> outputs;
};

// Replaces the process-wide pipeline (nullptr: nothing passes) and returns the previous one.
// Every pipeline once installed is kept alive until the process ends (installs are rare:
// once at start-up, a few times in tests), so events in flight never see it destroyed.
std::shared_ptr<const Pipeline> install_pipeline(std::shared_ptr<const Pipeline> pipeline);
std::shared_ptr<const Pipeline> current_pipeline();

}  // namespace halvex::log
