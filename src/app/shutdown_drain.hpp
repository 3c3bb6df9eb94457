// The last phase of shutdown: every registered flush step is started, then awaited until a
// common deadline, so that writes already acknowledged reach their files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvex::app {

class ShutdownDrain {
 public:
  using Clock = std::chrono::steady_clock;

  // `close` starts the step (closes a flush queue); `wait` blocks until the step is done or
  // the deadline passes and returns whether it finished. Both run on the shutting-down thread.
  struct Step {
    std::string name;
    std::function<void()> close;
    std::function<bool(Clock::time_point deadline)> wait;
  };

  void add(Step step) { steps_.push_back(std::move(step)); }

  // Closes every step first (so all flush tasks work at once), then waits for each. A step
  // still running at the deadline is logged (WARN, "Shutdown gave up waiting for {}") and
  // left behind. Returns the number of steps that finished.
  std::size_t run(Clock::time_point deadline);

 private:
  std::vector<Step> steps_;
};

}  // namespace halvex::app
