// The bounded flush at shutdown.
#include "app/shutdown_drain.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace halvex::app {

// Starts all steps before waiting for any, then waits in the order they were added; the deadline
// is shared, so a slow step leaves less time for later ones.
std::size_t ShutdownDrain::run(Clock::time_point deadline) {
  for (auto& step : steps_) {
    if (step.close) step.close();
  }
  std::size_t finished = 0;
  for (auto& step : steps_) {
    // A step without a wait counts as finished.
    if (!step.wait || step.wait(deadline)) {
      ++finished;
    } else {
      log::warn("halvex_server", fmt::format("Shutdown gave up waiting for {}", step.name));
    }
  }
  return finished;
}

}  // namespace halvex::app
