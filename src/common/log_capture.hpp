// Captures log events in memory, for tests that check what a component logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace halvex::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  // Name and value: strings as they are, other values rendered (42, 0.5, true).
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, or "" when absent.
  std::string field(std::string_view name) const;
};

// Installs a pipeline that records every event passing `directives` (default: everything)
// while alive, then restores the previous pipeline. Process-wide: one at a time.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of the events so far, in order.
  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> find(std::string_view message) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const void> previous_;
};

}  // namespace halvex::log
