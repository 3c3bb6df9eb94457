// Log output to daily files "halvex.log.YYYY-MM-DD" (UTC), written by one background thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/log_pipeline.hpp"
#include "common/result.hpp"

namespace halvex::log {

// "halvex.log.2026-01-31" for any time on 31 January 2026 UTC.
std::string daily_file_name(common::SystemTime time);

// Lines are formatted by the logging thread and queued; the writer thread appends them to
// the file of the event's UTC date, starting a new file with the first event of a new day.
// A full queue drops the new line: logging threads never wait for the disk.
class DailyFileOutput final : public Output {
 public:
  static constexpr std::size_t kDefaultCapacity = 128000;

  // Creates `dir` and its parents (an empty path is the working directory), opens today's
  // file for appending and starts the writer. Errors:
  // "Failed to create log directory `{}`: {}", "Failed to open log file `{}`: {}".
  static Result<std::shared_ptr<DailyFileOutput>> open(std::string dir,
                                                       std::size_t capacity = kDefaultCapacity);
  ~DailyFileOutput() override;

  void write(const Record& record) override;

  // Writes what is queued and stops the writer, waiting at most `timeout`; later events
  // are dropped for the file. Idempotent.
  void shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(1));

  // Lines dropped because the queue was full or the writer had stopped.
  std::uint64_t dropped() const;

  struct State;

 private:
  explicit DailyFileOutput(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace halvex::log
