// Wall and steady time behind a seam that tests can replace and move.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace halvex::common {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// A source of time. The process uses the real clocks unless a test installs another.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime system_now() const = 0;
  virtual SteadyTime steady_now() const = 0;
};

// The current wall time, from the installed clock.
SystemTime system_now();
// Monotonic time for durations and deadlines, from the installed clock.
SteadyTime steady_now();
// Whole seconds and milliseconds since the Unix epoch (floor).
std::int64_t unix_seconds();
std::int64_t unix_millis();

// A clock that stands still until moved; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  SystemTime system_now() const override;
  SteadyTime steady_now() const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall time only (the steady clock never goes back).
  void set_system(SystemTime time);

 private:
  mutable std::mutex mu_;
  SystemTime system_;
  SteadyTime steady_;
};

// Installs `clock` for the whole process while alive (tests only; not nested across threads).
// The clock must outlive the override.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(const Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace halvex::common
